#pragma once
// File lists on the clipboard, as file managers copy them: text/uri-list and
// x-special/gnome-copied-files, with every path percent-encoded.

#include <string>
#include <string_view>
#include <vector>

namespace clipboard_files {

// The paths of the clipboard's file list in order, folders included; empty when the clipboard holds
// no file list or cannot be read.
std::vector<std::string> read_clipboard_files();

// Replaces the whole clipboard with a file list of these paths (the text goes). An empty list leaves
// the clipboard alone. Failures are silent.
void set_clipboard_files(const std::vector<std::string>& paths);

// The file URI of one absolute path: every byte outside the unreserved set and "/" is escaped, so no
// name can split or inject list entries.
std::string file_uri(std::string_view path);
// The paths of the file URIs in a uri-list or gnome-copied-files text; other URIs and hosts other
// than "" or "localhost" are skipped, invalid UTF-8 becomes U+FFFD.
std::vector<std::string> parse_uri_list(std::string_view text);

} // namespace clipboard_files
