/*
 * Assembles the browser view's single HTML document from embedded assets and answers requests with
 * it. The first call for the page reads three assets and splices style and script into the HTML;
 * later calls share that same string. A missing asset therefore ends the process when the page is
 * first built.
 */
#include "runtime/ui/view_page.hpp"

#include <cstdlib>

#include "runtime/base/embedded_fs.hpp"
#include "runtime/base/log.hpp"

namespace tamsel {

// Generated at build time from src/runtime/ui/assets/.
const EmbeddedFS& EmbeddedViewAssets();

namespace {

std::string Asset(std::string_view name) {
  Result<std::string> file = EmbeddedViewAssets().ReadFile(std::string("assets/") + std::string(name));
  // The assets are part of the program; a build without them is broken.
  if (!file.ok()) {
    Log("tamsel: the browser view is missing " + std::string(name));
    std::abort();
  }
  return std::move(file).value();
}

// Puts `content` between `open` and `close` in place of `marker`.
void Inline(std::string& page, std::string_view marker, std::string_view open, const std::string& content,
            std::string_view close) {
  const size_t at = page.find(marker);
  if (at == std::string::npos) return;
  std::string block;
  block.reserve(open.size() + content.size() + close.size());
  block.append(open).append(content).append(close);
  page.replace(at, marker.size(), block);
}

std::string BuildPage() {
  std::string page = Asset("view.html");
  Inline(page, "<!-- view.css -->", "<style>\n", Asset("view.css"), "</style>");
  Inline(page, "<!-- view.js -->", "<script>\n", Asset("view.js"), "</script>");
  return page;
}

}  // namespace

bool IsViewPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/_tamsel/ui";
  // The character after the prefix must be a slash, so "/_tamsel/ui/a" matches and "/_tamsel/uix"
  // does not; the size test comes first to keep the index in range.
  return path.starts_with(kPrefix) && (path.size() == kPrefix.size() || path[kPrefix.size()] == '/');
}

const std::string& ViewPage() {
  // Initialised once, even when several threads ask at the same time.
  static const std::string page = BuildPage();
  return page;
}

void ServeViewPage(const ExchangePtr& ex) {
  Headers& h = ex->response.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy", "frame-ancestors 'none'");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  // A browser may store the page but must check back before reusing it.
  h.Set("Cache-Control", "no-cache");
  ex->response.WriteHeader(200);
  ex->response.Write(ViewPage());
  ex->Finish();
}

}  // namespace tamsel
