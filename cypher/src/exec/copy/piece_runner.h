// read_in_order: the pieces of one file converted on several threads, their
// batches handed over in file order on the calling thread.
//
// The calling thread cuts the pieces (the reader is used by it alone) and
// takes the batches; threads - 1 helpers convert pieces, and the caller
// converts the oldest piece itself when no helper has claimed it yet, so
// one thread (threads <= 1) reads the file row after row as a plain loop.
// At most threads + 2 pieces are in flight, which bounds the memory.
// A reader error is handed over, in its place after every earlier piece,
// as a batch holding only the error. The statement's interrupt is looked
// at between batches and while waiting for one, and by the conversions
// (every thread's); a stop ends the reading with base::kInterruptedMessage.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "base/interrupt.h"
#include "exec/copy/row_reader.h"

namespace quilfen::copy {

// Takes one batch; false or an error stops the reading (the error is
// returned by read_in_order).
using TakeBatch = std::function<std::expected<bool, std::string>(RowBatch& batch)>;

// `interrupt` is the statement's (null: none).
std::expected<void, std::string> read_in_order(PieceReader& reader, uint32_t threads,
                                               base::Interrupt* interrupt, const TakeBatch& take);

}  // namespace quilfen::copy
