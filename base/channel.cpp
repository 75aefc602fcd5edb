/*
 * Holds the single closed-channel error, built on the first call.
 */
#include "base/channel.h"

namespace base {

const Error& ChannelClosed() {
  static const Error kClosed = Error::New("channel closed");
  return kClosed;
}

}  // namespace base
