// The one place the control plane turns an error's kind into an HTTP
// status. A control endpoint that refuses with an Error answers with the
// status of its kind; statuses that come from the request's form (a body
// that is not the endpoint's shape, a method it does not take) are the
// endpoint's own and do not pass through here.
#pragma once

#include "runtime/base/result.hpp"

namespace tamsel {

// An input the twin cannot act on, whether malformed inside (a world time
// out of range) or refused by the world as it stands (shaping with no
// profile), is unprocessable; a name the twin does not know is not found;
// the twin's own failure is a server error.
constexpr int HttpStatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
    case ErrorKind::FailedPrecondition:
      return 422;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::Internal:
      return 500;
  }
  return 500;
}

}  // namespace tamsel
