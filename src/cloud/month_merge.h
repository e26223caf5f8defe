#pragma once
// What a received month keeps of the hand corrections made on this device and not sent yet.
//
// The rule that tells them apart: beside each month's sync text the device keeps the hand
// corrections that the packet last exchanged for that month carried (sent or received), each as
// the reading's raw instant and its corrected value. A reading whose state here (corrected to a
// value, or not corrected) differs from that exchanged state was edited here since: by a new
// correction, or by the undo of one. The received packet changed it when its state differs from the
// same exchanged state. Edited here only: the edit is written over the received row and the month
// is sent back. Edited on both devices: the other device's version stands, and it is counted.
// The raw instant, not the instant, names the reading: a recalibration leaves it as it was.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/db.h"
#include "store/records.h"

namespace nvs::cloud {

struct CorrectionMark {
  std::int64_t raw = 0;  // raw instant of the reading, in seconds
  double celsius = 0;    // its corrected value
};

// "raw value" pairs joined by ';' in raw order, each value written exactly; and back (none when
// the text is not such a list).
std::string corrections_text(std::vector<CorrectionMark> marks);
std::optional<std::vector<CorrectionMark>> parse_corrections_text(std::string_view text);
// The marks of a packet's rows (`corrected`: one flag per row, or empty).
std::vector<CorrectionMark> corrections_of(const std::vector<store::Measurement>& rows,
                                           const std::vector<bool>& corrected);

struct KeptCorrections {
  std::size_t kept = 0;      // edits of this device written over the received rows
  std::size_t replaced = 0;  // edits of this device given up for the other device's
};

// On a held connection, inside the caller's transaction, before the received rows of the month
// [from, to) are written: puts into `rows` and `corrected` (one flag per row) each edit made here
// since `exchanged` that the other device did not make too, by the rule above.
Result<KeptCorrections, store::DbError> keep_unsent_corrections(store::Conn& conn, std::string_view series_id,
                                                                std::int64_t from, std::int64_t to,
                                                                const std::vector<CorrectionMark>& exchanged,
                                                                std::vector<store::Measurement>& rows,
                                                                std::vector<bool>& corrected);

}  // namespace nvs::cloud
