// Media keys: 64 lower-case hex digits of the content's SHA-256, ".", an allowed extension; the
// extension allow-list and the content type each extension is served with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolt_server::cdn {

// The content type of an allowed extension (compared lower-cased), or nothing.
std::optional<std::string_view> extension_content_type(std::string_view extension);
bool is_allowed_extension(std::string_view extension);

// The content type a key is served with: that of the text after its last "." looked up
// case-insensitively, "application/octet-stream" when there is none.
std::string_view key_content_type(std::string_view key);

// A name of at least 4 hex digits (either case) before the last ".", and an allowed extension
// after it.
bool is_valid_cdn_key(std::string_view key);

// The extension an upload is stored under, from its first `x-extension` value, lower-cased:
// "bin" when absent or when it holds a byte outside tab and 0x20..0x7E. Not trimmed.
std::string upload_extension(std::optional<std::string_view> header);

}  // namespace nolt_server::cdn
