#pragma once

#include "platform/error.hpp"

namespace wattlark::linky {

// Fixed error values of the meter input. Each is one value with its own
// identity.

// Bytes that end with an ETX but hold no STX: the tail of a frame whose start
// was missed. It is dropped whole.
inline const Error kPartialFrame{"partial frame"};
// A frame that the next STX cut short before its ETX. Its finished data sets
// that check out are kept.
inline const Error kInterruptedFrame{"interrupted frame"};

// What costs one data set: it is left out, the rest of its frame is kept.
// Bytes where a data set should begin (a stray byte, or a data set whose LF was lost).
inline const Error kMalformedFrame{"malformed frame"};
inline const Error kTooShort{"too short"};
inline const Error kMissingInitial{"missing initial"};
inline const Error kDataSetMissingTerminator{"missing terminator"};
inline const Error kChecksumFailed{"checksum failed"};
inline const Error kMissingDeliminator{"missing deliminator"};
// A data set that checks in the mode other than the one its frame's first
// checked data set fixed: a frame is one mode or the other.
inline const Error kOtherMode{"data set of the other mode"};

// The input ran 4096 bytes without an ETX: no frame can be that long.
inline const Error kFrameTooLong{"no ETX within 4096 bytes"};

}  // namespace wattlark::linky
