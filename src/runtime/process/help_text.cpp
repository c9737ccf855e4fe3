/*
 * Builds the --help text from the README tables embedded in the program. HelpText reads the README
 * and has MarkdownTable cut out the table under a heading, using Lines, Cells and Plain; it then
 * replaces the meanings the caller overrides, and AppendRows sets the rows in two columns. Lines
 * and Cells return views into their input, which must outlive them, while a HelpRow owns its text.
 */
#include "runtime/process/help_text.hpp"

#include <algorithm>

#include "runtime/base/embedded_fs.hpp"
#include "runtime/base/text.hpp"

namespace tamsel {

// Generated at build time from README.md.
const EmbeddedFS& EmbeddedReadme();

namespace {

constexpr size_t kLineWidth = 80;
// A wider name does not widen the column for the others; its meaning starts on the next line
// instead.
constexpr size_t kMaxNameWidth = 30;

// The lines of `text`, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without this, a README with "\r\n" line ends would not match the heading, which is compared
    // as a whole line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// A table cell as a reader sees it: no code marks, "\|" as "|".
std::string Plain(std::string_view cell) {
  std::string out;
  for (size_t i = 0; i < cell.size(); ++i) {
    if (cell[i] == '`') continue;
    // Drops only the backslash; the next turn appends the bar.
    if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
    out += cell[i];
  }
  return std::string(TrimASCIISpace(out));
}

// The cells of "| a | b \| c |": "a", "b \| c".
std::vector<std::string_view> Cells(std::string_view row) {
  std::vector<std::string_view> cells;
  row = TrimASCIISpace(row);
  if (row.starts_with('|')) row.remove_prefix(1);
  // Left in place, the closing bar would add an empty last cell; an escaped one belongs to the
  // text.
  if (row.ends_with('|') && !row.ends_with("\\|")) row.remove_suffix(1);
  size_t start = 0;
  // Runs one past the end so that the last cell, which no bar closes, is pushed too.
  for (size_t i = 0; i <= row.size(); ++i) {
    if (i == row.size() || (row[i] == '|' && (i == 0 || row[i - 1] != '\\'))) {
      cells.push_back(row.substr(start, i - start));
      start = i + 1;
    }
  }
  return cells;
}

// Characters, not bytes: the texts hold dashes and arrows.
size_t Width(std::string_view s) {
  // UTF-8 continuation bytes have 10 as their top bits; skipping them counts a three-byte arrow as
  // 1.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// "  name   meaning…", the meaning wrapped under itself.
void AppendRows(std::string& out, const std::vector<HelpRow>& rows) {
  size_t nameWidth = 0;
  for (const auto& r : rows) {
    if (Width(r.name) <= kMaxNameWidth) nameWidth = std::max(nameWidth, Width(r.name));
  }
  // Two spaces before the name and two after: a widest name of 12 puts the meanings at column 16.
  const size_t indent = 2 + nameWidth + 2;
  for (const auto& r : rows) {
    out += "  " + r.name;
    size_t column = 2 + Width(r.name);
    // True only for a name wider than `nameWidth`, that is, one over kMaxNameWidth.
    if (column + 2 > indent) {
      out += '\n';
      column = 0;
    }
    bool lineStart = true;
    for (std::string_view rest = r.meaning; !rest.empty();) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (word.empty()) continue;
      // A word that would end past column 80 moves down. The lineStart test lets a word too long
      // for any line stand alone instead of breaking again before it.
      if (!lineStart && column + 1 + Width(word) > kLineWidth) {
        out += '\n';
        column = 0;
        lineStart = true;
      }
      if (lineStart) {
        // `column` is 0 after a break, else at most indent - 2, so the subtraction cannot wrap.
        // Padding waits for a word, so no line ends in spaces.
        out.append(indent - column, ' ');
        column = indent;
      } else {
        out += ' ';
        ++column;
      }
      out += word;
      column += Width(word);
      lineStart = false;
    }
    out += '\n';
  }
}

}  // namespace

std::vector<HelpRow> MarkdownTable(std::string_view markdown, std::string_view heading) {
  std::vector<HelpRow> rows;
  const std::vector<std::string_view> lines = Lines(markdown);
  auto it = std::find(lines.begin(), lines.end(), heading);
  if (it == lines.end()) return rows;
  // Text between the heading and the table is skipped.
  it = std::find_if(it + 1, lines.end(), [](std::string_view l) { return TrimASCIISpace(l).starts_with('|'); });
  // The header row and the line under it.
  for (int skip = 0; skip < 2 && it != lines.end(); ++skip) ++it;
  for (; it != lines.end() && TrimASCIISpace(*it).starts_with('|'); ++it) {
    const auto cells = Cells(*it);
    if (cells.size() < 2) continue;
    rows.push_back(HelpRow{Plain(cells[0]), Plain(cells[1])});
  }
  return rows;
}

std::string HelpText(std::string_view product, std::string_view about,
                     const std::map<std::string, std::string>& rows) {
  const Result<std::string> readme = EmbeddedReadme().ReadFile("README.md");
  // An unreadable README leaves both tables empty; the usage and fixed lines still print. `text`
  // views into `readme`, which must stay alive while the tables are built.
  const std::string_view text = readme.ok() ? std::string_view(*readme) : std::string_view();
  auto table = [&](std::string_view heading) {
    std::vector<HelpRow> out = MarkdownTable(text, heading);
    for (HelpRow& row : out) {
      // Keys are compared with the name as printed, without code marks; a key that matches no row
      // adds nothing.
      if (auto it = rows.find(row.name); it != rows.end()) row.meaning = it->second;
    }
    return out;
  };
  std::string out = "Usage: " + std::string(product) + " [options]\n\n";
  if (!about.empty()) {
    out.append(about);
    out += "\n\n";
  }
  out += "Options:\n";
  // Each call measures its own names, so the two tables may indent differently.
  AppendRows(out, table("## Command line"));
  out +=
      "\nEvery option also takes the forms -name value, --name=value and -name=value;\n"
      "unknown arguments are ignored, each named in one line on standard error.\n\nEnvironment:\n";
  AppendRows(out, table("## Environment"));
  return out;
}

}  // namespace tamsel
