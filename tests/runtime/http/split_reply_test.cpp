// A reply is one reply: no header text, from a network profile or from the
// model, can end the head early and have the client read fields, or a whole
// second reply, of its own. Over loopback sockets, since only the bytes on
// the wire show a split.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runtime/base/text.hpp"
#include "runtime/http/server.hpp"
#include "runtime/network/netshape.hpp"
#include "runtime/request/ctx.hpp"
#include "runtime/server.hpp"
#include "support/raw_conn.hpp"
#include "support/twin_harness.hpp"

namespace tamsel {
namespace {

using testing::RawConn;

// A content type that carries a second reply: a 503 of no length, then a 200 of the profile's.
constexpr std::string_view kSplittingType = "text/plain\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 OK\r\nX-Smuggled: yes";

// The twin behind a real front.
class Front {
 public:
  explicit Front(std::shared_ptr<Server> twin)
      : twin_(std::move(twin)), http_([twin = twin_](const ExchangePtr& ex) { twin->ServeHTTP(ex); }, 2) {
    EXPECT_TRUE(http_.Listen("127.0.0.1:0").ok());
    port_ = std::stoi(http_.Addr().substr(http_.Addr().rfind(':') + 1));
    http_.Start([](Error) {});
  }
  ~Front() { http_.Stop(); }

  // Every byte the twin sends for one request on a connection of its own,
  // until it closes that connection.
  std::string Exchange(std::string_view method, std::string_view path, std::string_view body = "") {
    RawConn c(port_);
    c.Send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
    return c.ReadUntil("\x01 not in any reply");
  }

 private:
  std::shared_ptr<Server> twin_;
  HttpServer http_;
  int port_ = 0;
};

size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SplitReply, AProfileWhoseContentTypeHoldsAControlCharacterIsRefused) {
  auto twin = testing::MakeServer(TwinSpec{});
  Front front(twin);
  const std::string profile =
      R"({"enabled": true, "profile": {"default": {"reject": {"rate": 1, "status": 503, "content_type": )" +
      Quote(kSplittingType) + R"(, "body_text": "down"}}}})";
  const std::string refused = front.Exchange("POST", "/_tamsel/network", profile);
  EXPECT_EQ(refused.rfind("HTTP/1.1 422 Unprocessable Entity\r\n", 0), 0u) << refused;
  EXPECT_NE(refused.find("{\"message\":\"default.reject: content_type must hold no control characters\"}\n"),
            std::string::npos)
      << refused;

  // Nothing was installed: the request is answered unshaped, once.
  const std::string reply = front.Exchange("GET", "/addresses");
  EXPECT_EQ(reply.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << reply;
  EXPECT_EQ(Count(reply, "HTTP/1.1 "), 1u) << reply;
  EXPECT_EQ(Count(front.Exchange("GET", "/_tamsel/network"), R"("enabled":false)"), 1u);
}

// A profile built in code, shaping on from the start, refusing every request
// with the splitting content type.
std::shared_ptr<const NetworkProfile> ModelProfile() {
  auto profile = std::make_shared<NetworkProfile>();
  profile->EnabledByDefault = true;
  RejectSpec reject;
  reject.Rate = 1;
  reject.Status = 503;
  reject.BodyText = "down";
  reject.ContentType = std::string(kSplittingType);
  profile->Default = EndpointShape{std::nullopt, std::nullopt, reject};
  return profile;
}

TEST(SplitReply, AHeaderThatWouldEndTheHeadEarlyTurnsTheReplyIntoOne500) {
  struct Case {
    std::string name;
    std::function<void(Server&)> setUp;  // makes GET /note answer with the bad header
    std::string logged;                  // the log line's text after "tamsel: GET /note: "
    std::shared_ptr<const NetworkProfile> network = nullptr;  // the model's profile, if any
  };
  const std::vector<Case> cases = {
      {"a model header value with CR LF",
       [](Server& s) {
         s.Handle("GET", "/note", [](Ctx& c) {
           c.JSONWithHeaders(200, json::object{{"ok", true}}, {{"X-Note", "a\r\nX-Smuggled: yes"}});
         });
       },
       R"(reply header "X-Note" holds CR, LF or NUL in its value)"},
      {"a model header value with a bare LF",
       [](Server& s) {
         s.Handle("GET", "/note", [](Ctx& c) { c.JSONWithHeaders(200, json::object{}, {{"X-Note", "a\nb"}}); });
       },
       R"(reply header "X-Note" holds CR, LF or NUL in its value)"},
      {"a model header value with NUL",
       [](Server& s) {
         s.Handle("GET", "/note",
                  [](Ctx& c) { c.JSONWithHeaders(200, json::object{}, {{"X-Note", std::string("a\0b", 3)}}); });
       },
       R"(reply header "X-Note" holds CR, LF or NUL in its value)"},
      {"a model header name with CR LF",
       [](Server& s) {
         s.Handle("GET", "/note", [](Ctx& c) {
           c.JSONWithHeaders(200, json::object{}, {{"X-Note: a\r\nX-Smuggled", "yes"}});
         });
       },
       R"(reply header name "X-Note: a\r\nX-Smuggled" holds CR, LF or NUL)"},
      {"a reject content type of the model's own profile, which no check sees",
       [](Server& s) { s.Handle("GET", "/note", [](Ctx& c) { c.JSONWithHeaders(200, json::object{}, {}); }); },
       R"(reply header "Content-Type" holds CR, LF or NUL in its value)", ModelProfile()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwinSpec spec;
    spec.Network = c.network;
    auto twin = testing::MakeServer(spec);
    c.setUp(*twin);
    Front front(twin);
    ::testing::internal::CaptureStderr();
    const std::string reply = front.Exchange("GET", "/note");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_EQ(Count(reply, "HTTP/1.1 "), 1u) << reply;
    EXPECT_EQ(reply.find("Smuggled"), std::string::npos) << reply;
    EXPECT_EQ(Count(err, "\n"), 1u) << err;
    EXPECT_NE(err.find(" tamsel: GET /note: " + c.logged + "; answered 500\n"), std::string::npos) << err;
    // The request is recorded with the status the client got.
    const json::value events = testing::Serve(*twin, "GET", "/_tamsel/events?kind=request").JSON();
    ASSERT_EQ(events.at("events").as_array().size(), 1u) << events;
    EXPECT_EQ(events.at("events").at(0).at("data").at("status"), 500) << events;
  }
}

// Past dispatch, which answers the API's requests, the front itself never
// writes such a head, whichever handler set it.
TEST(SplitReply, TheFrontWritesNoSuchHeadFromAnyHandler) {
  HttpServer http(
      [](const ExchangePtr& ex) {
        ex->response.Header().Set("X-Note", "a\r\n\r\nHTTP/1.1 200 OK\r\nX-Smuggled: yes");
        ex->response.WriteHeader(204);
        ex->Finish();
      },
      2);
  ASSERT_TRUE(http.Listen("127.0.0.1:0").ok());
  const int port = std::stoi(http.Addr().substr(http.Addr().rfind(':') + 1));
  http.Start([](Error) {});
  ::testing::internal::CaptureStderr();
  RawConn c(port);
  c.Send("GET /a%0Ab HTTP/1.1\r\nHost: h\r\n\r\nGET /next HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string replies = c.ReadUntil("\x01 not in any reply");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Two requests, two 500s, nothing of the handler's header.
  EXPECT_EQ(Count(replies, "HTTP/1.1 "), 2u) << replies;
  EXPECT_EQ(Count(replies, "HTTP/1.1 500 Internal Server Error\r\n"), 2u) << replies;
  EXPECT_EQ(replies.find("Smuggled"), std::string::npos) << replies;
  EXPECT_EQ(Count(err, "\n"), 2u) << err;
  EXPECT_NE(err.find(" tamsel: http: GET \"/a\\nb\": reply header \"X-Note\" holds CR, LF or NUL in its value; "
                     "answered 500\n"),
            std::string::npos)
      << err;
  http.Stop();
}

}  // namespace
}  // namespace tamsel
