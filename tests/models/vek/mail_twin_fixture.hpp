// The real mail twin booted into its canonical world, with helpers for
// authenticated requests and for reading the mail error envelope.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "models/vek/twin.hpp"
#include "runtime/json/json.hpp"
#include "runtime/process/run.hpp"
#include "support/twin_harness.hpp"

namespace vek::testing {

namespace json = tamsel::json;
using tamsel::testing::Reply;

// "Basic" and the base64 of "test_key:".
inline constexpr const char* kBasicAuth = "Basic dGVzdF9rZXk6";

class MailTwin : public ::testing::Test {
 protected:
  void SetUp() override {
    twin_ = newTwin(twinapi::TwinSpec{}, tamsel::testing::FakeEnv());
    ::testing::internal::CaptureStderr();  // the boot's "world loaded" line
    const tamsel::Status booted = tamsel::Boot(*twin_, {});
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(booted.ok()) << booted.message();
  }

  // An authenticated request.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Authorization", kBasicAuth);
    return tamsel::testing::Serve(*twin_, method, target, body, std::move(headers));
  }
  Reply Anonymous(const std::string& method, const std::string& target) {
    return tamsel::testing::Serve(*twin_, method, target);
  }

  // Stores records as a seed document would.
  void Seed(const std::string& doc) {
    auto locked = twin_->LockWorld();
    const tamsel::Status err = locked.seedRaw("test", doc);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  tamsel::Record Stored(const std::string& key) {
    auto locked = twin_->LockWorld();
    return locked.store().Get("state_address", key);
  }
  int64_t Steps() {
    auto locked = twin_->LockWorld();
    return locked.regs().Steps();
  }

  std::shared_ptr<twinapi::Server> twin_;
};

// The mail error envelope's three members, as "status code: message", with
// a check that status_code equals the reply's status.
inline std::string ErrorOf(const Reply& reply) {
  const json::value v = reply.JSON();
  const json::value* member = v.is_object() ? v.get_object().if_contains("error") : nullptr;
  const json::object* error = member != nullptr ? member->if_object() : nullptr;
  if (error == nullptr) return "<no envelope: " + reply.body + ">";
  EXPECT_EQ(v.get_object().size(), 1u) << reply.body;
  EXPECT_EQ(error->size(), 3u) << reply.body;
  EXPECT_EQ(error->at("status_code"), reply.status) << reply.body;
  return std::to_string(reply.status) + " " + std::string(error->at("code").as_string()) + ": " +
         std::string(error->at("message").as_string());
}

inline std::string Text(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : "<" + json::serialize(v) + ">";
}

}  // namespace vek::testing
