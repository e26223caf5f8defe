#include "xlsx/xlsx_reader.h"

#include "core/utf8.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <utility>

namespace nvs::xlsx {

namespace {

constexpr std::uint32_t kMaxRows = 1'048'576;
constexpr std::uint32_t kMaxCols = 16'384;

XlsxError fail(XlsxErrorKind kind, std::string description) { return XlsxError{kind, std::move(description)}; }

std::string quoted(std::string_view part) { return "« " + std::string(part) + " »"; }

std::string mib(std::uint64_t bytes) {
  if (bytes % (1u << 20) != 0) return std::to_string(bytes) + " octets";
  return std::to_string(bytes >> 20) + " Mio";
}

std::string zip_error_text(int code) {
  switch (code) {
    case ZIP_ER_NOZIP:
      return "archive zip introuvable ou tronquée";
    case ZIP_ER_INCONS:
      return "archive zip incohérente";
    case ZIP_ER_CRC:
      return "somme de contrôle erronée";
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
      return "fin de l'archive zip prématurée";
    case ZIP_ER_ZLIB:
      return "données compressées corrompues";
    case ZIP_ER_COMPNOTSUPP:
      return "méthode de compression non prise en charge";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "contenu chiffré par mot de passe";
    case ZIP_ER_MEMORY:
      return "mémoire insuffisante";
    default:
      return "erreur zip n° " + std::to_string(code);
  }
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

template <class T>
std::optional<T> parse_uint(std::string_view s) {
  T v{};
  s = trim(s);
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ---- XML helpers: element names may carry a namespace prefix ("x:row").

std::string_view local_name(const char* name) {
  std::string_view s(name);
  const auto colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (auto c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

template <class F>
void for_children(pugi::xml_node node, std::string_view name, F&& f) {
  for (auto c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) f(c);
}

// The relationship id attribute ("r:id" whatever its prefix).
pugi::xml_attribute relation_id(pugi::xml_node node) {
  for (auto a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view n(a.name());
    if (n.find(':') != std::string_view::npos && local_name(a.name()) == "id") return a;
  }
  return {};
}

void append_text(pugi::xml_node node, std::string& out) {
  out += node.value();  // text embedded in the element (parse_embed_pcdata)
  for (auto c = node.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
}

// Code units escaped as "_xHHHH_" in cell texts.
std::optional<char32_t> escaped_unit(std::string_view s, std::size_t i) {
  if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return std::nullopt;
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
  if (ec != std::errc{} || p != s.data() + i + 6) return std::nullopt;
  return char32_t(v);
}

std::string unescape_text(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto unit = escaped_unit(text, i);
    if (!unit) {
      out += text[i++];
      continue;
    }
    i += 7;
    char32_t cp = *unit;
    if (cp >= 0xD800 && cp < 0xDC00) {
      auto low = escaped_unit(text, i);
      if (low && *low >= 0xDC00 && *low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    utf8::append(out, cp);
  }
  return out;
}

// Text of a shared or inline string: plain <t>, or the <t> of every rich-text run.
std::string rich_text(pugi::xml_node node) {
  std::string out;
  for (auto c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const auto name = local_name(c.name());
    if (name == "t") {
      append_text(c, out);
    } else if (name == "r") {
      for_children(c, "t", [&](pugi::xml_node t) { append_text(t, out); });
    }
  }
  return unescape_text(std::move(out));
}

// ---- part names

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto seg = path.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string rels_of(std::string_view part) {
  const auto slash = part.rfind('/');
  const auto file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return folder_of(part) + "_rels/" + std::string(file) + ".rels";
}

std::string resolve_target(std::string_view base_folder, std::string_view target) {
  if (!target.empty() && target.front() == '/') return normalize_path(target);
  return normalize_path(std::string(base_folder) + std::string(target));
}

// ---- cell values

bool is_integer_literal(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> parse_double(std::string_view s) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool is_builtin_date_format(unsigned id) { return (id >= 14 && id <= 22) || (id >= 45 && id <= 47); }

struct SparseCell {
  std::uint32_t row;
  std::uint32_t col;
  Cell cell;
};

}  // namespace

// ---- public helpers

std::optional<CellRef> parse_cell_ref(std::string_view ref) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  while (i < ref.size() && i < 3) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + std::uint32_t(c - 'A' + 1);
    ++i;
  }
  if (i == 0 || col > kMaxCols) return std::nullopt;
  if (i < ref.size() && ref[i] == '$') ++i;
  const auto row = parse_uint<std::uint32_t>(ref.substr(i));
  if (!row || *row == 0 || *row > kMaxRows || ref[i] < '0' || ref[i] > '9') return std::nullopt;
  return CellRef{*row - 1, col - 1};
}

bool is_date_format_code(std::string_view code) {
  bool quoted_text = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quoted_text) {
      if (c == '"') quoted_text = false;
      continue;
    }
    switch (c) {
      case '"':
        quoted_text = true;
        break;
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is shown as is, or pads
        break;
      case ';':
        return false;  // only the first section decides
      case '[': {
        const auto close = code.find(']', i);
        if (close == std::string_view::npos) return false;
        const auto inside = code.substr(i + 1, close - i - 1);
        // Elapsed time ([h], [mm], [ss]); colours, locales and conditions are not dates.
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), [&](char x) {
              return (x == 'h' || x == 'H' || x == 'm' || x == 'M' || x == 's' || x == 'S') &&
                     (x | 0x20) == (inside.front() | 0x20);
            }))
          return true;
        i = close;
        break;
      }
      default:
        switch (c | 0x20) {
          case 'y':
          case 'm':
          case 'd':
          case 'h':
          case 's':
            return true;
          default:
            break;
        }
    }
  }
  return false;
}

std::optional<DateTimeParts> serial_to_datetime(double serial, bool date1904) {
  double v = serial;
  if (date1904) v += 1462;
  if (v < 60) v += 1;
  double ms_d = std::round(v * 86'400'000.0);  // halves away from zero
  if (std::isnan(ms_d)) ms_d = 0;
  if (!(ms_d >= -9.2233720368547758e18 && ms_d < 9.2233720368547758e18)) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(ms_d);
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t days = ms / kDayMs;
  std::int64_t rest = ms % kDayMs;
  if (rest < 0) {
    rest += kDayMs;
    --days;
  }
  // Days since 1970-01-01 of 1899-12-30 is -25569; civil date from day count.
  const std::int64_t z = days - 25'569 + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  // The years that std::chrono::year can hold.
  if (y < -32'767 || y > 32'767) return std::nullopt;
  DateTimeParts out;
  out.year = int(y);
  out.month = unsigned(m);
  out.day = unsigned(d);
  out.hour = unsigned(rest / 3'600'000);
  out.minute = unsigned(rest / 60'000 % 60);
  out.second = unsigned(rest / 1000 % 60);
  out.millisecond = unsigned(rest % 1000);
  return out;
}

// ---- the workbook

struct Workbook::Impl {
  std::vector<std::uint8_t> bytes;
  zip_t* zip = nullptr;
  Limits limits;
  std::uint64_t inflated = 0;
  std::vector<std::string> names;
  std::vector<std::string> sheet_parts;  // empty when the sheet is not a worksheet
  bool date1904 = false;
  std::vector<std::string> shared;
  std::vector<bool> date_styles;

  ~Impl() {
    if (zip) zip_discard(zip);
  }

  // The inflated content of a part, or none when the archive has no such entry.
  Result<std::optional<std::string>, XlsxError> read_part(const std::string& name) {
    const zip_int64_t index = zip_name_locate(zip, name.c_str(), ZIP_FL_NOCASE);
    if (index < 0) return std::optional<std::string>();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, zip_uint64_t(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
        st.size > limits.max_entry_bytes)
      return err(too_big(name));
    zip_file_t* file = zip_fopen_index(zip, zip_uint64_t(index), 0);
    if (!file)
      return err(fail(XlsxErrorKind::Damaged,
                      quoted(name) + " illisible (" + zip_error_text(zip_error_code_zip(zip_get_error(zip))) + ")"));
    std::string out;
    std::string chunk(1 << 16, '\0');
    for (;;) {
      const zip_int64_t n = zip_fread(file, chunk.data(), chunk.size());
      if (n < 0) {
        const int code = zip_error_code_zip(zip_file_get_error(file));
        zip_fclose(file);
        return err(fail(XlsxErrorKind::Damaged, quoted(name) + " illisible (" + zip_error_text(code) + ")"));
      }
      if (n == 0) break;
      if (out.size() + std::uint64_t(n) > limits.max_entry_bytes) {
        zip_fclose(file);
        return err(too_big(name));
      }
      if (inflated + std::uint64_t(n) > limits.max_total_bytes) {
        zip_fclose(file);
        return err(fail(XlsxErrorKind::LimitExceeded,
                        "le classeur dépasse " + mib(limits.max_total_bytes) + " une fois décompressé"));
      }
      inflated += std::uint64_t(n);
      out.append(chunk.data(), std::size_t(n));
    }
    if (const int rc = zip_fclose(file); rc != 0)
      return err(fail(XlsxErrorKind::Damaged, quoted(name) + " illisible (" + zip_error_text(rc) + ")"));
    return std::optional<std::string>(std::move(out));
  }

  XlsxError too_big(const std::string& name) const {
    return fail(XlsxErrorKind::LimitExceeded,
                quoted(name) + " dépasse " + mib(limits.max_entry_bytes) + " une fois décompressé");
  }

  // Reads and parses a part; `doc` refers into `buffer`.
  Result<bool, XlsxError> load_xml(const std::string& name, std::string& buffer, pugi::xml_document& doc) {
    auto part = read_part(name);
    if (!part) return err(std::move(part.error()));
    if (!*part) return false;
    buffer = std::move(**part);
    const auto res = doc.load_buffer_inplace(buffer.data(), buffer.size(),
                                             pugi::parse_default | pugi::parse_ws_pcdata_single |
                                                                   pugi::parse_embed_pcdata | pugi::parse_doctype);
    if (!res)
      return err(fail(XlsxErrorKind::Damaged,
                      "XML invalide dans " + quoted(name) + " (octet " + std::to_string(res.offset) + ")"));
    for (auto c = doc.first_child(); c; c = c.next_sibling())
      if (c.type() == pugi::node_doctype)
        return err(fail(XlsxErrorKind::Damaged, "déclaration DOCTYPE refusée dans " + quoted(name)));
    return true;
  }

  Result<std::string, XlsxError> workbook_part() {
    std::string buffer;
    pugi::xml_document doc;
    auto loaded = load_xml("[Content_Types].xml", buffer, doc);
    if (!loaded) return err(std::move(loaded.error()));
    if (!*loaded)
      return err(fail(XlsxErrorKind::NotWorkbook, "archive zip sans [Content_Types].xml, ce n'est pas un classeur xlsx"));
    std::string found;
    bool binary = false;
    for_children(child(doc, "Types"), "Override", [&](pugi::xml_node o) {
      const std::string_view type = o.attribute("ContentType").value();
      if (!found.empty()) return;
      if (type.find("sheet.binary") != std::string_view::npos) binary = true;
      if (ends_with(type, ".main+xml") && (type.find("spreadsheetml") != std::string_view::npos ||
                                           type.find("ms-excel") != std::string_view::npos))
        found = normalize_path(o.attribute("PartName").value());
    });
    if (!found.empty()) return found;
    if (binary) return err(fail(XlsxErrorKind::NotWorkbook, "classeur binaire (xlsb) non pris en charge"));
    return std::string("xl/workbook.xml");
  }

  Result<void, XlsxError> load(const std::string& part) {
    std::string buffer;
    pugi::xml_document doc;
    auto loaded = load_xml(part, buffer, doc);
    if (!loaded) return err(std::move(loaded.error()));
    if (!*loaded) return err(fail(XlsxErrorKind::NotWorkbook, "partie " + quoted(part) + " absente"));
    const auto root = child(doc, "workbook");
    if (!root) return err(fail(XlsxErrorKind::NotWorkbook, quoted(part) + " ne décrit pas un classeur"));
    const std::string_view flag = child(root, "workbookPr").attribute("date1904").value();
    date1904 = flag == "1" || iequals(flag, "true");

    // Relations of the workbook: id -> (type, part)
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> rels;
    std::string rels_buffer;
    pugi::xml_document rels_doc;
    const auto rels_name = rels_of(part);
    auto rels_loaded = load_xml(rels_name, rels_buffer, rels_doc);
    if (!rels_loaded) return err(std::move(rels_loaded.error()));
    if (!*rels_loaded) return err(fail(XlsxErrorKind::NotWorkbook, "partie " + quoted(rels_name) + " absente"));
    const auto base = folder_of(part);
    for_children(child(rels_doc, "Relationships"), "Relationship", [&](pugi::xml_node r) {
      if (iequals(r.attribute("TargetMode").value(), "External")) return;
      rels.emplace(r.attribute("Id").value(),
                   std::pair{std::string(r.attribute("Type").value()), resolve_target(base, r.attribute("Target").value())});
    });

    for_children(child(root, "sheets"), "sheet", [&](pugi::xml_node s) {
      names.emplace_back(s.attribute("name").value());
      const auto it = rels.find(std::string_view(relation_id(s).value()));
      sheet_parts.push_back(it != rels.end() && ends_with(it->second.first, "/worksheet") ? it->second.second
                                                                                          : std::string());
    });
    if (names.size() > limits.max_entries)
      return err(fail(XlsxErrorKind::LimitExceeded, "trop de feuilles (" + std::to_string(names.size()) + ")"));

    for (const auto& [id, rel] : rels) {
      if (ends_with(rel.first, "/styles")) {
        if (auto r = load_styles(rel.second); !r) return r;
      } else if (ends_with(rel.first, "/sharedStrings")) {
        if (auto r = load_shared_strings(rel.second); !r) return r;
      }
    }
    return {};
  }

  Result<void, XlsxError> load_styles(const std::string& part) {
    std::string buffer;
    pugi::xml_document doc;
    auto loaded = load_xml(part, buffer, doc);
    if (!loaded) return err(std::move(loaded.error()));
    if (!*loaded) return {};
    const auto root = child(doc, "styleSheet");
    std::map<unsigned, bool> custom;
    for_children(child(root, "numFmts"), "numFmt", [&](pugi::xml_node f) {
      if (const auto id = parse_uint<unsigned>(f.attribute("numFmtId").value()))
        custom[*id] = is_date_format_code(f.attribute("formatCode").value());
    });
    date_styles.clear();
    for_children(child(root, "cellXfs"), "xf", [&](pugi::xml_node xf) {
      bool is_date = false;
      if (const auto id = parse_uint<unsigned>(xf.attribute("numFmtId").value())) {
        const auto it = custom.find(*id);
        is_date = it != custom.end() ? it->second : is_builtin_date_format(*id);
      }
      date_styles.push_back(is_date);
    });
    return {};
  }

  Result<void, XlsxError> load_shared_strings(const std::string& part) {
    std::string buffer;
    pugi::xml_document doc;
    auto loaded = load_xml(part, buffer, doc);
    if (!loaded) return err(std::move(loaded.error()));
    if (!*loaded) return {};
    shared.clear();
    for (auto si = child(doc, "sst").first_child(); si; si = si.next_sibling()) {
      if (si.type() != pugi::node_element || local_name(si.name()) != "si") continue;
      if (shared.size() >= limits.max_shared_strings)
        return err(fail(XlsxErrorKind::LimitExceeded,
                        "plus de " + std::to_string(limits.max_shared_strings) + " chaînes partagées"));
      shared.push_back(rich_text(si));
    }
    return {};
  }

  Result<Cell, XlsxError> decode(pugi::xml_node c, const std::string& part) const {
    const std::string_view type = c.attribute("t").value();
    std::string raw;
    const auto v = child(c, "v");
    if (v) append_text(v, raw);
    const auto text = trim(raw);
    auto bad = [&](std::string_view what) {
      return fail(XlsxErrorKind::Damaged, std::string(what) + " « " + std::string(text.substr(0, 40)) + " » dans " +
                                              quoted(part));
    };
    if (type.empty() || type == "n") {
      if (text.empty()) return Cell{EmptyCell{}};
      const auto style = parse_uint<std::size_t>(c.attribute("s").value()).value_or(0);
      const bool is_date = style < date_styles.size() && date_styles[style];
      if (!is_date && is_integer_literal(text)) {
        std::int64_t i = 0;
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
        if (ec == std::errc{} && p == text.data() + text.size()) return Cell{i};
      }
      const auto d = parse_double(text);
      if (!d) return err(bad("nombre invalide"));
      if (is_date) return Cell{DateTimeSerial{*d, date1904}};
      return Cell{*d};
    }
    if (type == "s") {
      const auto index = parse_uint<std::size_t>(text);
      if (!index || *index >= shared.size()) return err(bad("chaîne partagée inconnue"));
      return Cell{shared[*index]};
    }
    if (type == "inlineStr") {
      if (const auto is = child(c, "is")) return Cell{rich_text(is)};
      return v ? Cell{unescape_text(raw)} : Cell{EmptyCell{}};
    }
    if (type == "str") return v ? Cell{unescape_text(raw)} : Cell{EmptyCell{}};
    if (type == "b") {
      if (text == "1" || iequals(text, "true")) return Cell{true};
      if (text == "0" || iequals(text, "false")) return Cell{false};
      if (text.empty()) return Cell{EmptyCell{}};
      return err(bad("booléen invalide"));
    }
    if (type == "e") return text.empty() ? Cell{EmptyCell{}} : Cell{CellError{std::string(text)}};
    if (type == "d") {
      if (text.empty()) return Cell{EmptyCell{}};
      if (text.front() == 'P' || (text.size() > 1 && text[0] == '-' && text[1] == 'P'))
        return Cell{IsoDuration{std::string(text)}};
      return Cell{IsoDateTime{std::string(text)}};
    }
    return err(fail(XlsxErrorKind::Damaged,
                    "type de cellule « " + std::string(type.substr(0, 20)) + " » inconnu dans " + quoted(part)));
  }

  Result<Range, XlsxError> read_sheet_at(std::size_t index) {
    const auto& part = sheet_parts[index];
    if (part.empty())
      return err(fail(XlsxErrorKind::NotWorkbook, "la feuille " + quoted(names[index]) + " n'est pas une feuille de calcul"));
    std::vector<SparseCell> cells;
    if (auto read = sparse_cells(index, part, cells); !read) return err(std::move(read.error()));
    return dense_range(index, cells);
  }

  // The non-empty cells of a sheet part, in document order.
  Result<void, XlsxError> sparse_cells(std::size_t index, const std::string& part, std::vector<SparseCell>& cells) {
    std::string buffer;
    pugi::xml_document doc;
    auto loaded = load_xml(part, buffer, doc);
    if (!loaded) return err(std::move(loaded.error()));
    if (!*loaded) return err(fail(XlsxErrorKind::Damaged, "partie " + quoted(part) + " absente"));
    const auto data = child(child(doc, "worksheet"), "sheetData");

    std::uint32_t next_row = 0;
    for (auto row = data.first_child(); row; row = row.next_sibling()) {
      if (row.type() != pugi::node_element || local_name(row.name()) != "row") continue;
      std::uint32_t row_index = next_row;
      if (const auto r = row.attribute("r")) {
        const auto n = parse_uint<std::uint32_t>(r.value());
        if (!n || *n == 0 || *n > kMaxRows)
          return err(fail(XlsxErrorKind::Damaged, "numéro de ligne invalide dans " + quoted(part)));
        row_index = *n - 1;
      }
      if (row_index >= kMaxRows)
        return err(fail(XlsxErrorKind::Damaged, "trop de lignes dans " + quoted(part)));
      next_row = row_index + 1;
      std::uint32_t next_col = 0;
      for (auto c = row.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
        CellRef pos{row_index, next_col};
        if (const auto r = c.attribute("r")) {
          const auto parsed = parse_cell_ref(r.value());
          if (!parsed)
            return err(fail(XlsxErrorKind::Damaged,
                            "référence de cellule invalide « " + std::string(std::string_view(r.value()).substr(0, 20)) +
                                " » dans " + quoted(part)));
          pos = *parsed;
        }
        if (pos.col >= kMaxCols)
          return err(fail(XlsxErrorKind::Damaged, "trop de colonnes dans " + quoted(part)));
        next_col = pos.col + 1;
        auto cell = decode(c, part);
        if (!cell) return err(std::move(cell.error()));
        if (std::holds_alternative<EmptyCell>(*cell)) continue;
        if (cells.size() >= limits.max_cells) return err(too_many_cells(index));
        cells.push_back({pos.row, pos.col, std::move(*cell)});
      }
    }
    return {};
  }

  Result<Range, XlsxError> dense_range(std::size_t index, std::vector<SparseCell>& cells) const {
    Range range;
    if (cells.empty()) return range;
    std::uint32_t r0 = kMaxRows, r1 = 0, c0 = kMaxCols, c1 = 0;
    for (const auto& c : cells) {
      r0 = std::min(r0, c.row);
      r1 = std::max(r1, c.row);
      c0 = std::min(c0, c.col);
      c1 = std::max(c1, c.col);
    }
    range.first_row = r0;
    range.first_col = c0;
    range.rows = std::size_t(r1 - r0) + 1;
    range.cols = std::size_t(c1 - c0) + 1;
    if (std::uint64_t(range.rows) * range.cols > limits.max_cells) return err(too_many_cells(index));
    range.cells.assign(range.rows * range.cols, Cell{EmptyCell{}});
    for (auto& c : cells) range.cells[std::size_t(c.row - r0) * range.cols + (c.col - c0)] = std::move(c.cell);
    return range;
  }

  Result<Range, XlsxError> read_sheet_guarded(std::size_t index) {
    try {
      return read_sheet_at(index);
    } catch (const std::bad_alloc&) {
      return err(fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante"));
    }
  }

  XlsxError too_many_cells(std::size_t index) const {
    return fail(XlsxErrorKind::LimitExceeded,
                "la feuille " + quoted(names[index]) + " dépasse " + std::to_string(limits.max_cells) + " cellules");
  }
};

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

const std::vector<std::string>& Workbook::sheet_names() const { return impl_->names; }
bool Workbook::date1904() const { return impl_->date1904; }

Result<Range, XlsxError> Workbook::read_sheet(std::string_view name) {
  const auto it = std::find(impl_->names.begin(), impl_->names.end(), name);
  if (it == impl_->names.end())
    return err(fail(XlsxErrorKind::NoSuchSheet, "feuille " + quoted(name) + " introuvable"));
  return impl_->read_sheet_guarded(std::size_t(it - impl_->names.begin()));
}

std::vector<SheetRange> Workbook::read_all_sheets() {
  std::vector<SheetRange> out;
  for (std::size_t i = 0; i < impl_->names.size(); ++i) {
    auto range = impl_->read_sheet_guarded(i);
    if (range) out.push_back({impl_->names[i], std::move(*range)});
  }
  return out;
}

Result<Workbook, XlsxError> open_workbook(std::span<const std::uint8_t> bytes, const Limits& limits) {
  if (bytes.empty()) return err(fail(XlsxErrorKind::NotZip, "fichier vide"));
  if (bytes.size() < 4 || bytes[0] != 0x50 || bytes[1] != 0x4B || bytes[2] != 0x03 || bytes[3] != 0x04)
    return err(fail(XlsxErrorKind::NotZip, "ce n'est pas une archive zip"));
  try {
    auto impl = std::make_unique<Workbook::Impl>();
    impl->limits = limits;
    impl->bytes.assign(bytes.begin(), bytes.end());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(impl->bytes.data(), impl->bytes.size(), 0, &error);
    if (!source) {
      const int code = zip_error_code_zip(&error);
      zip_error_fini(&error);
      return err(fail(XlsxErrorKind::Damaged, zip_error_text(code)));
    }
    impl->zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!impl->zip) {
      const int code = zip_error_code_zip(&error);
      zip_source_free(source);
      zip_error_fini(&error);
      return err(fail(XlsxErrorKind::Damaged, zip_error_text(code)));
    }
    zip_error_fini(&error);
    const auto entries = zip_get_num_entries(impl->zip, 0);
    if (entries < 0 || std::uint64_t(entries) > limits.max_entries)
      return err(fail(XlsxErrorKind::LimitExceeded, "l'archive compte trop d'entrées (" + std::to_string(entries) + ")"));
    auto part = impl->workbook_part();
    if (!part) return err(std::move(part.error()));
    if (auto loaded = impl->load(*part); !loaded) return err(std::move(loaded.error()));
    return Workbook(std::move(impl));
  } catch (const std::bad_alloc&) {
    return err(fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante"));
  }
}

}  // namespace nvs::xlsx
