#pragma once

namespace bv_gateway {

// Makes the process safe from its standard streams, first thing in main:
// opens /dev/null on each of descriptors 0-2 that is closed, so that no file
// the program opens later takes one of their numbers (log lines would go
// into it), and ignores SIGPIPE, so that a log reader that goes away ends a
// write with an error instead of the process.
void settle_standard_streams();

}  // namespace bv_gateway
