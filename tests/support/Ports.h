// Loopback ports for tests that start servers or expect a refusal.
#pragma once

namespace testing_support {

// A TCP port on 127.0.0.1 that nobody listens on: bound, then closed. A
// server may take it; a client that connects to it is refused.
int UnusedLoopbackPort();

}  // namespace testing_support
