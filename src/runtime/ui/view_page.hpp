// The browser view under /_tamsel/ui: one page whose style and script are
// carried inside the program and put inline, so that it loads nothing from
// anywhere else. What it shows it reads from the control plane and the
// activity stream, like any other client.
#pragma once

#include <string>
#include <string_view>

#include "runtime/http/http_types.hpp"

namespace tamsel {

// "/_tamsel/ui" and every path below it ("/_tamsel/ui/…"), each of which
// answers with the page.
bool IsViewPath(std::string_view path);

// The page: view.html with view.css and view.js put in place of their
// markers. Built on first use.
const std::string& ViewPage();

// Answers with the page, as HTML that no other site may frame.
void ServeViewPage(const ExchangePtr& ex);

}  // namespace tamsel
