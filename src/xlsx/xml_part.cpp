#include "xlsx/xml_part.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "core/utf8.h"

namespace nvs::xlsx {

namespace {

// Bytes from which expat tells a document's encoding.
constexpr int kEncodingBytes = 4;

// Between a namespace and a local name in the names expat gives: no name holds it.
constexpr char kNamespaceSeparator = '\n';

// The names and values of a part are mostly a few characters long: counted here, without a call.
std::size_t short_length(const char* s) {
  std::size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

std::string_view viewed(const char* s) { return std::string_view(s, short_length(s)); }

// Where the local name of `name` (`size` bytes) begins, past its namespace and the separator (0
// without one): looked for from the end, over the few characters of the local name.
std::size_t local_offset(const char* name, std::size_t size) {
  while (size > 0 && name[size - 1] != kNamespaceSeparator) --size;
  return size;
}

// windows-1252 from 0x80 to 0x9F; the five bytes it leaves out read as the C1 controls, as browsers
// read them. Every other byte is its own code point.
constexpr int kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool is_cp1252(std::string_view name) {
  const std::string lower = utf8::ascii_lowercase(name);
  return lower == "windows-1252" || lower == "cp1252" || lower == "x-cp1252";
}

const char* french_error(XML_Error code) {
  switch (code) {
    case XML_ERROR_NO_MEMORY:
      return "mémoire insuffisante";
    case XML_ERROR_SYNTAX:
      return "erreur de syntaxe";
    case XML_ERROR_NO_ELEMENTS:
      return "aucun élément ou élément non refermé (partie vide ou coupée)";
    case XML_ERROR_INVALID_TOKEN:
      return "caractère ou balise invalide";
    case XML_ERROR_UNCLOSED_TOKEN:
      return "balise non refermée";
    case XML_ERROR_PARTIAL_CHAR:
      return "caractère coupé";
    case XML_ERROR_TAG_MISMATCH:
      return "balise de fin qui ne correspond pas à la balise ouverte";
    case XML_ERROR_DUPLICATE_ATTRIBUTE:
      return "attribut répété";
    case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
      return "contenu après l'élément racine";
    case XML_ERROR_PARAM_ENTITY_REF:
      return "référence d'entité paramètre";
    case XML_ERROR_UNDEFINED_ENTITY:
      return "entité non définie";
    case XML_ERROR_RECURSIVE_ENTITY_REF:
      return "entité récursive";
    case XML_ERROR_BAD_CHAR_REF:
      return "référence à un caractère interdit";
    case XML_ERROR_BINARY_ENTITY_REF:
    case XML_ERROR_ATTRIBUTE_EXTERNAL_ENTITY_REF:
    case XML_ERROR_EXTERNAL_ENTITY_HANDLING:
      return "référence à une entité externe";
    case XML_ERROR_MISPLACED_XML_PI:
      return "déclaration XML ailleurs qu'au début";
    case XML_ERROR_UNKNOWN_ENCODING:
      return "encodage inconnu";
    case XML_ERROR_INCORRECT_ENCODING:
      return "encodage déclaré faux";
    case XML_ERROR_UNCLOSED_CDATA_SECTION:
      return "section CDATA non refermée";
    case XML_ERROR_UNBOUND_PREFIX:
      return "préfixe d'espace de noms non déclaré";
    case XML_ERROR_UNDECLARING_PREFIX:
      return "préfixe d'espace de noms retiré";
    case XML_ERROR_XML_DECL:
      return "déclaration XML mal formée";
    case XML_ERROR_RESERVED_PREFIX_XML:
    case XML_ERROR_RESERVED_PREFIX_XMLNS:
    case XML_ERROR_RESERVED_NAMESPACE_URI:
      return "préfixe ou espace de noms réservé mal employé";
    case XML_ERROR_AMPLIFICATION_LIMIT_BREACH:
      return "expansion d'entités démesurée";
    default:
      return nullptr;
  }
}

class Parse {
 public:
  Parse(XmlSink& sink) : sink_(sink), parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)) {
    if (!parser_) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, on_start, on_end);
    XML_SetCharacterDataHandler(parser_, on_text);
    XML_SetCommentHandler(parser_, on_comment);
    XML_SetProcessingInstructionHandler(parser_, on_instruction);
    // The declaration and white space outside the root: only their size.
    XML_SetDefaultHandlerExpand(parser_, on_other);
    XML_SetStartDoctypeDeclHandler(parser_, on_doctype);
    XML_SetEntityDeclHandler(parser_, on_entity);
    XML_SetUnknownEncodingHandler(parser_, on_unknown_encoding, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  Parse(const Parse&) = delete;
  Parse& operator=(const Parse&) = delete;
  ~Parse() {
    if (parser_) XML_ParserFree(parser_);
  }

  std::optional<XmlProblem> run(ByteSource& source, std::size_t chunk) {
    if (!parser_) return XmlProblem{XmlFailure::Memory, {}, 0, 0};
    const int len = static_cast<int>(std::min<std::size_t>(chunk, std::numeric_limits<int>::max() / 2));
    std::uint64_t fed = 0;
    for (;;) {
      // Expat tells the encoding from the first four bytes: they go to it together.
      const int want = fed == 0 ? std::max(len, kEncodingBytes) : len;
      void* buf = XML_GetBuffer(parser_, want);
      if (!buf) return XmlProblem{XmlFailure::Memory, {}, 0, 0};
      std::int64_t n = 0;
      do {
        const std::int64_t got =
            source.read(static_cast<char*>(buf) + n, static_cast<std::size_t>(std::min(len, want - int(n))));
        if (got < 0) return XmlProblem{XmlFailure::Source, {}, 0, 0};
        if (got == 0) break;
        n += got;
      } while (fed == 0 && n < kEncodingBytes);
      fed += static_cast<std::uint64_t>(n);
      const bool last = n == 0;
      if (XML_ParseBuffer(parser_, static_cast<int>(n), last) != XML_STATUS_OK) return failure();
      if (problem_) return problem_;
      if (sink_.halted()) return std::nullopt;
      // What lies past the last event is a token still incomplete: expat holds it whole.
      const XML_Index parsed = XML_GetCurrentByteIndex(parser_);
      if (parsed >= 0 && fed - static_cast<std::uint64_t>(parsed) > kMaxXmlTagBytes)
        return XmlProblem{XmlFailure::TagTooLong, {}, 0, 0};
      if (last) return std::nullopt;
    }
  }

 private:
  std::optional<XmlProblem> failure() {
    if (problem_) return problem_;
    if (stopping_) return std::nullopt;  // halted by the sink
    const XML_Error code = XML_GetErrorCode(parser_);
    if (code == XML_ERROR_UNKNOWN_ENCODING && !encoding_.empty())
      return XmlProblem{XmlFailure::Encoding, encoding_, 0, 0};
    if (code == XML_ERROR_NO_MEMORY) return XmlProblem{XmlFailure::Memory, {}, 0, 0};
    XmlProblem p;
    const char* french = french_error(code);
    p.what = french ? french : "erreur XML n° " + std::to_string(static_cast<int>(code));
    p.line = XML_GetCurrentLineNumber(parser_);
    p.column = XML_GetCurrentColumnNumber(parser_) + 1;
    return p;
  }

  static Parse& of(void* data) { return *static_cast<Parse*>(data); }

  bool idle() const { return stopping_; }
  // False (the reading refused) when the event is a tag, a comment or an instruction longer than
  // allowed.
  bool within_cap() {
    if (static_cast<std::size_t>(XML_GetCurrentByteCount(parser_)) <= kMaxXmlTagBytes) return true;
    refuse(XmlFailure::TagTooLong);
    return false;
  }
  void stop() {
    if (stopping_) return;
    stopping_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
  void refuse(XmlFailure why) {
    if (!problem_) problem_ = XmlProblem{why, {}, 0, 0};
    stop();
  }
  void hand_on(const XmlEvent& e) {
    sink_.on(e);
    if (sink_.halted()) stop();
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    Parse& p = of(data);
    if (p.idle() || !p.within_cap()) return;
    if (p.depth_ >= kMaxXmlDepth) return p.refuse(XmlFailure::TooDeep);
    // The end tag brings the same name: where its local part lies is kept for it.
    LocalName& local = p.open_[p.depth_];
    const std::size_t size = std::strlen(name);
    const std::size_t offset = local_offset(name, size);
    local.offset = static_cast<std::uint32_t>(offset);
    local.size = static_cast<std::uint32_t>(size - offset);
    ++p.depth_;
    XmlEvent e;
    e.kind = XmlEvent::Kind::Start;
    e.depth = p.depth_;
    e.name = std::string_view(name + local.offset, local.size);
    e.attributes = XmlAttributes(atts);
    p.hand_on(e);
  }

  static void XMLCALL on_end(void* data, const XML_Char* name) {
    Parse& p = of(data);
    if (p.idle()) return;
    --p.depth_;
    const LocalName& local = p.open_[p.depth_];
    XmlEvent e;
    e.kind = XmlEvent::Kind::End;
    e.depth = p.depth_;
    e.name = std::string_view(name + local.offset, local.size);
    p.hand_on(e);
  }

  static void XMLCALL on_text(void* data, const XML_Char* s, int len) {
    Parse& p = of(data);
    if (p.idle()) return;
    XmlEvent e;
    e.kind = XmlEvent::Kind::Text;
    e.depth = p.depth_;
    e.text = std::string_view(s, static_cast<std::size_t>(len));
    p.hand_on(e);
  }

  static void XMLCALL on_other(void* data, const XML_Char*, int) { of(data).within_cap(); }
  static void XMLCALL on_comment(void* data, const XML_Char*) { of(data).within_cap(); }
  static void XMLCALL on_instruction(void* data, const XML_Char*, const XML_Char*) { of(data).within_cap(); }

  static void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    of(data).refuse(XmlFailure::Doctype);
  }

  static void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    of(data).refuse(XmlFailure::Doctype);
  }

  static int XMLCALL on_unknown_encoding(void* data, const XML_Char* name, XML_Encoding* info) {
    Parse& p = of(data);
    const std::string_view given(name);
    if (!is_cp1252(given)) {
      p.encoding_ = std::string(given.substr(0, utf8::prefix_bytes(given, 40)));
      return XML_STATUS_ERROR;
    }
    for (int b = 0; b < 256; ++b) info->map[b] = b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b;
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
  }

  struct LocalName {
    std::uint32_t offset, size;
  };

  XmlSink& sink_;
  XML_Parser parser_;
  std::size_t depth_ = 0;
  std::array<LocalName, kMaxXmlDepth> open_;  // of each element open
  bool stopping_ = false;
  std::optional<XmlProblem> problem_;
  std::string encoding_;  // the name of an encoding refused
};

}  // namespace

std::optional<std::string_view> XmlAttributes::get(std::string_view name) const {
  if (!atts_) return std::nullopt;
  for (const char* const* a = atts_; *a; a += 2)
    if (is_named(*a, name)) return viewed(a[1]);
  return std::nullopt;
}

std::string_view XmlAttributes::namespaced_or_empty(std::string_view local) const {
  if (!atts_) return {};
  for (const char* const* a = atts_; *a; a += 2) {
    const char* sep = std::strrchr(*a, kNamespaceSeparator);
    if (sep && local == sep + 1) return a[1];
  }
  return {};
}

std::optional<XmlProblem> parse_xml(ByteSource& source, std::size_t chunk, XmlSink& sink) {
  Parse parse(sink);
  return parse.run(source, chunk == 0 ? 1 : chunk);
}

}  // namespace nvs::xlsx
