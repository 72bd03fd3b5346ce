// The signature document: the JSON text {"version", "signature" (hex), "payload"} that lies beside a signed
// non-ELF file as "<file>.sig", and in a signed directory as "meta-inf/signature.json".
#ifndef BRANNIC_SRC_COMMON_MODULE_CODESIGN_SRC_INTERNAL_SIGNATURE_DOCUMENT_H_
#define BRANNIC_SRC_COMMON_MODULE_CODESIGN_SRC_INTERNAL_SIGNATURE_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>

#include <json/value.h>

#include "codeSign/src/records.h"

namespace bnq::sign {

// A genuine signature document is a few KiB; a stored one larger than this is unreadable, decided from its
// status before any byte is read.
inline constexpr uint64_t kMaxSignatureDocumentSize = uint64_t{1} << 20;

// What a signature text, a section's payload or a document, may cost to be parsed at all, counted as
// isWithinJsonCost counts (internal/json_cost.h; its texts are not bounded in length, as each costs no more
// than its own bytes). The payload the system writes costs 25 and its document 32; parsed, a text at the
// bound holds well under a MiB whatever its shape, where a MiB of nested arrays would hold 80.
inline constexpr uint64_t kMaxSignatureElements = 4096;

// parseJson of the `size` bytes at `data` when they cost at most kMaxSignatureElements; empty when they
// cost more, before any is parsed, or do not parse.
std::optional<Json::Value> parseSignatureText(const char* data, size_t size);

// Reads a document from `in` with the library's reader settings (comments and trailing commas accepted).
// Absent members read as version 1, no signature bytes, and a payload whose certificate window ended at the
// epoch; a JSON null root reads as if every member were absent. Empty when the text costs more than
// kMaxSignatureElements or does not parse, or a member cannot be converted (a root that is neither object
// nor null, a non-integer "version", a "signature" that is not hex text, a "payload" that
// SignaturePayload::fromJson refuses, memory running out). Never throws.
std::optional<SignatureData> parseSignatureDocument(std::istream& in);

// Reads the document stored at `document`, opened once (OpenedFile). Empty when it does not exist (a
// dangling link included), cannot be opened, is not a regular file (a FIFO, a socket or a device is never
// opened for reading), is larger than kMaxSignatureDocumentSize or does not read. When it cannot be found,
// a status query that fails for another reason than the file's absence (a parent that may not be
// searched, a loop of links, a name too long) throws std::filesystem::filesystem_error.
std::optional<SignatureData> readSignatureDocument(const std::filesystem::path& document);

}  // namespace bnq::sign

#endif  // BRANNIC_SRC_COMMON_MODULE_CODESIGN_SRC_INTERNAL_SIGNATURE_DOCUMENT_H_
