#include "runtime/request/reply.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <optional>
#include <type_traits>

#include "runtime/base/text.hpp"
#include "runtime/json/json_writer.hpp"

namespace tamsel {

namespace {

template <class Value>
void WriteJSONReply(ResponseWriter& w, int status, const Value& value) {
  auto encoded = EncodeJSONLine(value);
  w.Header().Set("Content-Type", "application/json");
  if (encoded.ok()) {
    w.WriteHeader(status);
    w.WriteOwned(std::move(encoded).value());
    return;
  }
  std::string body = "{\"message\":";
  AppendJSONString(body, "twin could not encode its response: " + encoded.error().message());
  body += "}\n";
  w.WriteHeader(500);
  w.Write(body);
}

}  // namespace

void writeJSON(ResponseWriter& w, int status, const json::value& value) { WriteJSONReply(w, status, value); }

void writeJSON(ResponseWriter& w, int status, const json::object& value) { WriteJSONReply(w, status, value); }

void WritePlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

json::value MessageBody(std::string_view text) {
  json::object obj;
  obj["message"] = text;
  return obj;
}

std::string requestOrigin(const Request& req) {
  const bool https = req.tls || ToLowerASCII(req.headers.Get("X-Forwarded-Proto")) == "https";
  std::string origin = https ? "https://" : "http://";
  origin += req.host.empty() ? std::string_view("localhost") : std::string_view(req.host);
  return origin;
}

bool onServiceHost(std::string_view hostName, const std::vector<std::string>& hosts) {
  const std::string host = ToLowerASCII(hostName);
  for (const auto& entry : hosts) {
    // An empty entry would make every name ending in "." a subdomain of it.
    if (entry.empty()) continue;
    const std::string service = ToLowerASCII(entry);
    if (host == service) return true;
    if (host.size() > service.size() && host.ends_with(service) && host[host.size() - service.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

namespace {

// An absolute URL, checked further than Boost.URL 1.81 checks it: its parser
// takes "http://host:8x/p" as host, empty port and the path "8x/p", where
// a path after an authority must be empty or begin with "/".
std::optional<boost::urls::url_view> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto path = parsed->encoded_path();
  if (parsed->has_authority() && !path.empty() && path.front() != '/') return std::nullopt;
  return *parsed;
}

// Rewrites links on the service hosts to the twin's origin; built once per
// reply, so the origin is parsed once.
class ServiceRewriter {
 public:
  // nullopt when nothing is to be rewritten: no hosts, or an origin that is
  // empty or not a URL.
  static std::optional<ServiceRewriter> Make(const std::vector<std::string>& hosts, std::string_view origin) {
    if (hosts.empty() || origin.empty()) return std::nullopt;
    auto parsed = ParseURL(origin);
    if (!parsed) return std::nullopt;
    return ServiceRewriter(hosts, boost::urls::url(*parsed));
  }

  std::string URL(std::string_view text) const {
    std::string out(text);
    if (!StartsWith(text, "https://") && !StartsWith(text, "http://")) return out;
    for (const unsigned char c : text) {
      // Texts in sentences, markup or quoted strings are not links.
      if (c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"' || c == '\\') return out;
    }
    auto parsed = ParseURL(text);
    if (!parsed || parsed->encoded_host().empty()) return out;
    try {
      if (!onServiceHost(parsed->host_address(), hosts_)) return out;
      boost::urls::url u(*parsed);
      u.set_scheme(origin_.scheme());
      u.set_encoded_host(origin_.encoded_host());
      if (origin_.has_port()) {
        u.set_port(origin_.port());
      } else {
        u.remove_port();
      }
      return std::string(u.buffer());
    } catch (const std::exception&) {
      return out;
    }
  }

  // Scans the elements of a Link header. Quoted strings may hold commas and
  // backslash escapes; only a "<" at the start of an element opens a URI.
  std::string Links(std::string_view value) const {
    std::string out;
    out.reserve(value.size());
    bool elementStart = true;
    bool quoted = false;
    size_t i = 0;
    while (i < value.size()) {
      if (elementStart) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) out += value[i++];
        elementStart = false;
        if (i < value.size() && value[i] == '<') {
          const size_t close = value.find('>', i + 1);
          if (close == std::string_view::npos) {
            out.append(value.substr(i));
            break;
          }
          out += '<';
          out += URL(value.substr(i + 1, close - i - 1));
          out += '>';
          i = close + 1;
        }
        continue;
      }
      const char c = value[i];
      out += c;
      ++i;
      if (quoted) {
        if (c == '\\' && i < value.size()) {
          out += value[i++];
        } else if (c == '"') {
          quoted = false;
        }
      } else if (c == '"') {
        quoted = true;
      } else if (c == ',') {
        elementStart = true;
      }
    }
    return out;
  }

  std::string Header(std::string_view name, std::string_view value) const {
    const std::string lower = ToLowerASCII(name);
    if (lower == "link") return Links(value);
    if (lower == "location" || lower == "content-location") return URL(value);
    return std::string(value);
  }

  // Rewrites the texts of a value in place, at any depth.
  void Value(json::value& v) const {
    if (auto* s = v.if_string()) {
      std::string rewritten = URL(*s);
      if (rewritten != std::string_view(*s)) *s = rewritten;
    } else if (auto* obj = v.if_object()) {
      for (auto& member : *obj) Value(member.value());
    } else if (auto* arr = v.if_array()) {
      for (auto& element : *arr) Value(element);
    }
  }

 private:
  ServiceRewriter(const std::vector<std::string>& hosts, boost::urls::url origin)
      : hosts_(hosts), origin_(std::move(origin)) {}

  const std::vector<std::string>& hosts_;
  boost::urls::url origin_;
};

// The rewritten copy, or nullopt when the value goes out as it is.
std::optional<json::value> RewrittenCopy(const json::value& value, const std::vector<std::string>& hosts,
                                         std::string_view origin) {
  auto rewriter = ServiceRewriter::Make(hosts, origin);
  if (!rewriter) return std::nullopt;
  try {
    // A deep copy on the default resource: stored records are never touched,
    // and numbers keep their exact 64-bit integer or double value.
    json::value copy(value, json::storage_ptr());
    rewriter->Value(copy);
    return copy;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

json::value rewriteServiceURLs(const json::value& value, const std::vector<std::string>& hosts,
                               std::string_view origin) {
  auto copy = RewrittenCopy(value, hosts, origin);
  return copy ? std::move(*copy) : value;
}

std::string rewriteServiceURL(std::string_view text, const std::vector<std::string>& hosts,
                              std::string_view origin) {
  auto rewriter = ServiceRewriter::Make(hosts, origin);
  return rewriter ? rewriter->URL(text) : std::string(text);
}

std::string rewriteServiceHeader(std::string_view name, std::string_view value,
                                 const std::vector<std::string>& hosts, std::string_view origin) {
  auto rewriter = ServiceRewriter::Make(hosts, origin);
  return rewriter ? rewriter->Header(name, value) : std::string(value);
}

std::string rewriteServiceLinks(std::string_view value, const std::vector<std::string>& hosts,
                                std::string_view origin) {
  auto rewriter = ServiceRewriter::Make(hosts, origin);
  return rewriter ? rewriter->Links(value) : std::string(value);
}

// --- a handler's replies ------------------------------------------------------

namespace {

template <class Value>
void WriteServiceReplyOf(ResponseWriter& w, int status, const Value* body, const ReplyHeaders& headers,
                         const std::vector<std::string>& hosts, std::string_view origin) {
  for (const auto& [name, value] : headers) {
    w.Header().Set(name, rewriteServiceHeader(name, value, hosts, origin));
  }
  if (body == nullptr) {
    w.WriteHeader(status);
    return;
  }
  // An object is written as it is unless a link in it is to be rewritten:
  // only then is it copied into a value.
  if constexpr (std::is_same_v<Value, json::object>) {
    if (ServiceRewriter::Make(hosts, origin)) {
      const json::value whole(*body);
      WriteServiceReplyOf(w, status, &whole, {}, hosts, origin);
      return;
    }
    writeJSON(w, status, *body);
  } else {
    auto rewritten = RewrittenCopy(*body, hosts, origin);
    writeJSON(w, status, rewritten ? *rewritten : *body);
  }
}

}  // namespace

void WriteServiceReply(ResponseWriter& w, int status, const json::value* body, const ReplyHeaders& headers,
                       const std::vector<std::string>& hosts, std::string_view origin) {
  WriteServiceReplyOf(w, status, body, headers, hosts, origin);
}

void WriteServiceReply(ResponseWriter& w, int status, const json::object& body, const ReplyHeaders& headers,
                       const std::vector<std::string>& hosts, std::string_view origin) {
  WriteServiceReplyOf(w, status, &body, headers, hosts, origin);
}

}  // namespace tamsel
