#pragma once
// A device whose suspend record an older transport record layout (VirtioMMIORecordLayout) cuts
// into pieces with the transport's own state in between. The device's own record is its pieces
// in order; the layout asks for each where it belongs. Called with the device's lock held.
#include <cstdint>

namespace davoz {

class StateReader;
struct StateWriter;

class VirtioRecordPieces {
 public:
  virtual ~VirtioRecordPieces() = default;

  virtual int recordPieces() const = 0;
  // Piece `piece` (0 ≤ piece < recordPieces()); restore checks what it reads and throws
  // SuspendError as the whole record's restore would.
  virtual void saveRecordPieceLocked(int piece, StateWriter& writer) = 0;
  virtual void restoreRecordPieceLocked(int piece, StateReader& reader) = 0;
};

}  // namespace davoz
