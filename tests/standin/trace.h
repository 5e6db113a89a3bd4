// The trace format shared by the stand-in, which writes it, and the tests,
// which read it: one call a line, "<bytes on stdout before the call> <call>".
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// Quotes bytes so that a trace line stays one printable line: anything other
// than printable ASCII, and the quote and backslash, becomes \xHH.
inline std::string escaped(std::string_view bytes)
{
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}
