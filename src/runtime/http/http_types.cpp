/*
 * Implements the header map, the in-memory reply and the finishing of an exchange, plus the table
 * of reason phrases. Header operations bring the name to its canonical form before touching the
 * map, so lookups agree whatever case the caller used. The reply commits on its first status or
 * body write, and its status is fixed from then on. Finishing runs the stored callback at most
 * once.
 */
#include "runtime/http/http_types.hpp"

namespace tamsel {

namespace {

// Setting bit 0x20 folds an ASCII capital onto its small letter ('A', 0x41, becomes 0x61), so one
// range test covers both cases. Bytes from 0x80 up keep their high bit and fail.
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    // Such a name keeps its case, so as a map key it matches only its exact spelling.
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Each hyphen restarts the capital: "x--iD" becomes "X--Id".
    upper = (c == '-');
  }
  return out;
}

void Headers::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Headers::Set(std::string_view name, std::string value) {
  auto& values = map_[CanonicalHeaderKey(name)];
  values.clear();
  values.push_back(std::move(value));
}

void Headers::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

std::string Headers::Get(std::string_view name) const {
  const auto* values = Values(name);
  return values && !values->empty() ? values->front() : std::string();
}

// The pointer refers into the map, so it dangles once Del removes that entry.
const std::vector<std::string>* Headers::Values(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? nullptr : &it->second;
}

void BufferedResponse::WriteHeader(int status) {
  if (committed_) return;
  committed_ = true;
  status_ = status;
}

void BufferedResponse::Write(std::string_view bytes) {
  // Even an empty write commits the reply with 200.
  if (!committed_) WriteHeader(200);
  body_.append(bytes);
}

void BufferedResponse::WriteOwned(std::string bytes) {
  if (!committed_) WriteHeader(200);
  // Only an empty body can take over the string; otherwise the bytes go after those already
  // written.
  if (body_.empty()) {
    body_ = std::move(bytes);
  } else {
    body_.append(bytes);
  }
}

void Exchange::Finish() {
  if (finished_) return;
  // Set before the callback runs, so a nested Finish, or the destructor's call after the callback
  // threw, returns at once.
  finished_ = true;
  if (onFinish_) {
    // Moved to a local so that the captures are released when this call ends, not when the
    // exchange dies.
    auto fn = std::move(onFinish_);
    onFinish_ = nullptr;
    fn(*this);
  }
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace tamsel
