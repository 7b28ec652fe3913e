#pragma once
// Base64 (RFC 4648 alphabet, "=" padding) as the update services send their documents: the catalogue in XMLData
// and the release history in PDF, possibly broken into lines.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base64_encode.h"

namespace revanto {

class MemoryStream;

// Decodes `text` into `stream`, which is emptied first and left positioned at its end.
//
// The decoder is lenient, as the services' documents have always been read:
// - the text is walked in groups of four characters; carriage returns and line feeds are skipped only where a
//   group would start, so lines whose lengths are multiples of four decode as the unbroken text, while a line
//   break inside a group is decoded like any other character and spoils that group (and only it);
// - each group yields its first byte always (a missing second character counts as 0), its second byte only when
//   a third character exists and is not "=", its third byte only when a fourth character exists and is not "=";
// - nothing is validated: a character outside the alphabet ("=" too, where it is decoded) counts as 0.
// Never throws for any text (StreamError only if the stream cannot grow).
void DecodeBase64(std::string_view text, MemoryStream& stream);

}  // namespace revanto
