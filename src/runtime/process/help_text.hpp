// The text --help prints: how to start the program, then the README's
// tables of options and environment variables, which the program carries.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// `about`, when not empty, is a paragraph after the usage line; a row whose
// name is a key of `rows` takes that meaning instead of the README's.
std::string HelpText(std::string_view product, std::string_view about = "",
                     const std::map<std::string, std::string>& rows = {});

// One row of a two-column Markdown table, its code marks taken out.
struct HelpRow {
  std::string name;
  std::string meaning;
};

// The rows of the first table after the line `heading` in `markdown`
// (without the header row); none when there is no such table.
std::vector<HelpRow> MarkdownTable(std::string_view markdown, std::string_view heading);

}  // namespace tamsel
