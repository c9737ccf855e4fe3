// The text --help prints: how to start the program, then the README's
// tables of options and environment variables, which the program carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

std::string HelpText(std::string_view product);

// One row of a two-column Markdown table, its code marks taken out.
struct HelpRow {
  std::string name;
  std::string meaning;
};

// The rows of the first table after the line `heading` in `markdown`
// (without the header row); none when there is no such table.
std::vector<HelpRow> MarkdownTable(std::string_view markdown, std::string_view heading);

}  // namespace tamsel
