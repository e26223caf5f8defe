/*
 * Opens a workbook's ZIP archive over bytes in memory and feeds its parts to the XML parser under
 * size caps. An Archive owns the libzip handle and the running total of inflated bytes; a
 * PartStream borrows the Archive, which must neither be moved nor destroyed while the stream
 * lives. read_part joins the two: the parser pulls chunks through PartStream::read, which counts
 * them and keeps the failure that stopped it. Failures become an XlsxError with a French
 * description.
 */
#include "xlsx/archive.h"

#include <utility>

namespace nvs::xlsx {

namespace {

XlsxError fail(XlsxErrorKind kind, std::string description) {
  return XlsxError{kind, std::move(description)};
}

std::string zip_error_text(int code) {
  switch (code) {
    case ZIP_ER_MULTIDISK:
      return "archive zip en plusieurs volumes, non prise en charge";
    case ZIP_ER_SEEK:
    case ZIP_ER_TELL:
      return "position hors de l'archive zip";
    case ZIP_ER_NOZIP:
      return "archive zip introuvable ou tronquée";
    case ZIP_ER_INCONS:
      return "archive zip incohérente";
    case ZIP_ER_CRC:
      return "somme de contrôle erronée";
    case ZIP_ER_EOF:
    case ZIP_ER_READ:
      return "fin de l'archive zip prématurée";
    case ZIP_ER_NOENT:
      return "entrée de l'archive zip introuvable";
    case ZIP_ER_EXISTS:
      return "deux entrées de l'archive zip portent le même nom";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
      return "données compressées corrompues";
    case ZIP_ER_COMPNOTSUPP:
      return "méthode de compression non prise en charge";
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return "contenu chiffré par mot de passe";
    case ZIP_ER_MEMORY:
      return "mémoire insuffisante";
    case ZIP_ER_INVAL:
    case ZIP_ER_INTERNAL:
      return "archive zip illisible";
    default:
      return "erreur zip n° " + std::to_string(code);
  }
}

// Must list the same codes as the password case of zip_error_text, so that the error's kind and
// its text agree.
bool is_password_code(int code) {
  return code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD;
}

// Part `name` could not be read, the archive telling why with `code`.
XlsxError unreadable_part(const std::string& name, int code) {
  return fail(is_password_code(code) ? XlsxErrorKind::Encrypted : XlsxErrorKind::Damaged,
              quoted(name) + " illisible (" + zip_error_text(code) + ")");
}

XlsxError part_too_big(const std::string& name, const Limits& limits) {
  return fail(XlsxErrorKind::LimitExceeded,
              quoted(name) + " dépasse " + mib(limits.max_entry_bytes) + " une fois décompressé");
}

}  // namespace

std::string quoted(std::string_view part) { return "« " + std::string(part) + " »"; }

std::string mib(std::uint64_t bytes) {
  // Nothing is rounded: 33554432 bytes give "32 Mio", while 1000 bytes, not a multiple of 1048576,
  // give "1000 octets".
  if (bytes % (1u << 20) != 0) return std::to_string(bytes) + " octets";
  return std::to_string(bytes >> 20) + " Mio";
}

XlsxError part_failure(const std::string& part, const XmlProblem& problem) {
  switch (problem.failure) {
    case XmlFailure::Doctype:
      return fail(XlsxErrorKind::Damaged, "déclaration DOCTYPE refusée dans " + quoted(part));
    case XmlFailure::Encoding:
      return fail(XlsxErrorKind::Damaged, "encodage « " + problem.what + " » non pris en charge dans " +
                                              quoted(part) +
                                              " (UTF-8, UTF-16, ISO-8859-1 ou windows-1252 attendu)");
    case XmlFailure::TooDeep:
      return fail(XlsxErrorKind::LimitExceeded, "XML imbriqué sur plus de " + std::to_string(kMaxXmlDepth) +
                                                    " niveaux dans " + quoted(part));
    case XmlFailure::TagTooLong:
      return fail(XlsxErrorKind::LimitExceeded,
                  "balise XML de plus de " + mib(kMaxXmlTagBytes) + " dans " + quoted(part));
    case XmlFailure::Memory:
      return fail(XlsxErrorKind::LimitExceeded, "mémoire insuffisante pour lire " + quoted(part));
    // read_part returns the stream's own error before it would describe a problem, so a failed
    // read is normally told there and not here.
    case XmlFailure::Source:
    case XmlFailure::Malformed:
      break;
  }
  return fail(XlsxErrorKind::Damaged, "XML invalide dans " + quoted(part) + ", ligne " +
                                          std::to_string(problem.line) + ", colonne " +
                                          std::to_string(problem.column) + " : " + problem.what);
}

Result<void, XlsxError> read_part(Archive& archive, const std::string& name, zip_uint64_t index,
                                  bool count_total, XmlSink& sink) {
  PartStream stream(archive, name, index, count_total);
  const auto problem = parse_xml(stream, archive.limits().chunk_bytes, sink);
  // Damaged compressed data reads as bad XML first: the archive's own verdict comes at its end.
  if ((problem && problem->failure != XmlFailure::Source) || sink.failed()) stream.drain();
  if (stream.error()) return err(*stream.error());
  if (problem) return err(part_failure(name, *problem));
  // A failure known only to the sink is not returned here: the caller must look at it afterwards,
  // as walk_part does with `found`.
  return {};
}

Result<Archive, XlsxError> Archive::open(std::span<const std::uint8_t> bytes, const Limits& limits) {
  Archive archive;
  archive.limits_ = limits;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer's ownership with the caller: libzip reads it in place, so the bytes
  // must outlive the Archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    const int code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return err(fail(XlsxErrorKind::Damaged, zip_error_text(code)));
  }
  archive.zip_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive.zip_) {
    const int code = zip_error_code_zip(&error);
    // Only a successful open takes over the source; after a failed one it must be freed here.
    zip_source_free(source);
    zip_error_fini(&error);
    return err(fail(XlsxErrorKind::Damaged, zip_error_text(code)));
  }
  zip_error_fini(&error);
  const auto entries = zip_get_num_entries(archive.zip_, 0);
  // A negative count is refused as well. On this return the destructor of `archive` discards the
  // handle.
  if (entries < 0 || std::uint64_t(entries) > limits.max_entries)
    return err(fail(XlsxErrorKind::LimitExceeded, "l'archive compte trop d'entrées (" +
                                                      std::to_string(entries) + ", au plus " +
                                                      std::to_string(limits.max_entries) + ")"));
  return archive;
}

// Takes the handle and leaves null behind, so that one destructor alone discards it. The inflated
// count goes along, which keeps the total cap in force.
Archive::Archive(Archive&& other) noexcept
    : zip_(std::exchange(other.zip_, nullptr)), limits_(other.limits_), inflated_(other.inflated_) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    if (zip_) zip_discard(zip_);
    zip_ = std::exchange(other.zip_, nullptr);
    limits_ = other.limits_;
    inflated_ = other.inflated_;
  }
  return *this;
}

Archive::~Archive() {
  // zip_discard closes without writing anything, which suits an archive opened read-only.
  if (zip_) zip_discard(zip_);
}

std::optional<zip_uint64_t> Archive::locate(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return zip_uint64_t(index);
}

PartStream::PartStream(Archive& archive, std::string name, zip_uint64_t index, bool count_total)
    : archive_(archive), name_(std::move(name)), count_total_(count_total) {
  zip_stat_t st;
  zip_stat_init(&st);
  // A declared size above the cap refuses the part before it is opened. The declaration serves
  // only for this early exit: read() counts the real bytes, whatever was declared.
  if (zip_stat_index(archive_.zip(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > archive_.limits().max_entry_bytes) {
    error_ = part_too_big(name_, archive_.limits());
    return;
  }
  file_ = zip_fopen_index(archive_.zip(), index, 0);
  if (!file_) error_ = unreadable_part(name_, zip_error_code_zip(zip_get_error(archive_.zip())));
}

PartStream::~PartStream() {
  if (file_) zip_fclose(file_);
}

std::int64_t PartStream::stop(XlsxError e) {
  error_ = std::move(e);
  // file_ becomes null before the close, so neither read() nor the destructor touches the closed
  // file again.
  if (file_) zip_fclose(std::exchange(file_, nullptr));
  return -1;
}

// Goes through read(), so the caps still apply to the discarded bytes, and ends at the end of the
// data or at the first error.
void PartStream::drain() {
  std::string rest(archive_.limits().chunk_bytes, '\0');
  while (!error_ && read(rest.data(), rest.size()) > 0) {
  }
}

std::int64_t PartStream::read(char* buf, std::size_t size) {
  // After the end, further calls keep answering 0; after a failure, -1.
  if (!file_) return error_ ? -1 : 0;
  const zip_int64_t n = zip_fread(file_, buf, size);
  // The error is taken from file_ before stop() closes it.
  if (n < 0) return stop(unreadable_part(name_, zip_error_code_zip(zip_file_get_error(file_))));
  if (n == 0) {
    // The end counts only once the close has succeeded: zip_fclose can still return an error code,
    // which turns the 0 into a failure.
    const int rc = zip_fclose(std::exchange(file_, nullptr));
    if (rc != 0) return stop(unreadable_part(name_, rc));
    return 0;
  }
  const auto& limits = archive_.limits();
  read_ += std::uint64_t(n);
  if (read_ > limits.max_entry_bytes) return stop(part_too_big(name_, limits));
  if (count_total_) {
    // The total lives in the Archive and so runs across parts: with a cap of 100 bytes, parts of
    // 60 and 50 stop within the second.
    archive_.inflated() += std::uint64_t(n);
    if (archive_.inflated() > limits.max_total_bytes)
      return stop(fail(XlsxErrorKind::LimitExceeded,
                       "le classeur dépasse " + mib(limits.max_total_bytes) + " une fois décompressé"));
  }
  return n;
}

}  // namespace nvs::xlsx
