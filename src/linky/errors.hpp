#pragma once

#include "platform/error.hpp"

namespace wattlark::linky {

// Fixed error values of the meter input. Each is one value with its own
// identity; the two "missing terminator" errors share a text and still differ.

// A frame whose structure is broken: it is dropped whole.
inline const Error kPartialFrame{"partial frame"};
inline const Error kMalformedFrame{"malformed frame"};
inline const Error kFrameMissingTerminator{"missing terminator"};

// A data set that fails its checks: it is left out, the rest of its frame is kept.
inline const Error kTooShort{"too short"};
inline const Error kMissingInitial{"missing initial"};
inline const Error kDataSetMissingTerminator{"missing terminator"};
inline const Error kChecksumFailed{"checksum failed"};
inline const Error kMissingDeliminator{"missing deliminator"};

// The input ran 4096 bytes without an ETX: no frame can be that long.
inline const Error kFrameTooLong{"no ETX within 4096 bytes"};

}  // namespace wattlark::linky
