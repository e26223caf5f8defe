#pragma once
// What an OLE container (the compound file of Office 97-2003, first bytes D0 CF 11 E0 A1 B1 1A E1)
// holds, as far as telling a workbook apart goes: a password-protected workbook (its encrypted
// package, streams EncryptionInfo and EncryptedPackage), a binary Excel workbook (stream Workbook,
// or Book for Excel 5/95), or something else. This is no reader of the container: the directory
// entries are recognised at their 128-byte slots by their UTF-16 name, its length and their type.

#include <cstdint>
#include <span>

namespace nvs::xlsx {

enum class OleContent { NotOle, EncryptedPackage, LegacyWorkbook, Other };

// Whether the bytes begin with the OLE signature.
bool has_ole_signature(std::span<const std::uint8_t> bytes);
OleContent ole_content(std::span<const std::uint8_t> bytes);

}  // namespace nvs::xlsx
