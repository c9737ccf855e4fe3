// The control plane's one mapping from an error's kind to an HTTP status,
// and the kind surviving the prefixes callers add on the way up, which is
// what lets an endpoint answer for its innermost error.
#include "runtime/control/control_status.hpp"

#include <gtest/gtest.h>

namespace tamsel {
namespace {

const struct KindCase {
  ErrorKind kind;
  int status;
} kKinds[] = {
    {ErrorKind::InvalidArgument, 422},
    {ErrorKind::NotFound, 404},
    {ErrorKind::FailedPrecondition, 422},
    {ErrorKind::Internal, 500},
};

TEST(ControlStatus, EachKindAnswersWithItsStatus) {
  for (const auto& c : kKinds) {
    EXPECT_EQ(HttpStatusFor(c.kind), c.status) << static_cast<int>(c.kind);
  }
}

TEST(ControlStatus, PrefixesKeepTheKind) {
  for (const auto& c : kKinds) {
    const Status st = Error("inner", c.kind).Wrap("middle").Wrap("outer");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.kind(), c.kind);
    EXPECT_EQ(st.message(), "outer: middle: inner");
    EXPECT_EQ(HttpStatusFor(st.kind()), c.status);
  }
}

}  // namespace
}  // namespace tamsel
