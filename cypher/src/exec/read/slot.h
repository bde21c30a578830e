// Slot: a name's position in the pipeline's slot layout, looked up once
// (per batch) instead of per row.
#pragma once

#include <optional>
#include <string>

#include "exec/read/pipeline.h"
#include "exec/row/row.h"

namespace quilfen::read {

// A name's slot position in the statement's layout, found once per batch.
// Rows on that layout are then read and written by position; other rows
// (and names living in a row's overlay) go through the name lookup.
class Slot {
 public:
  Slot(const PipelineContext& ctx, const std::string& name)
      : layout_(ctx.layout.get()), name_(&name) {
    if (layout_) index_ = layout_->find(name);
  }

  const row::RowSlot* get(const Row& row) const {
    if (!positional(row)) return row.get(*name_);
    const row::RowSlot& s = row.slot(*index_);
    return s.is_empty() ? nullptr : &s;
  }

  // The name's layout position when the row is read and written by
  // position, else nothing.
  std::optional<size_t> position(const Row& row) const {
    return positional(row) ? index_ : std::nullopt;
  }

  // Widens the row's window to the name's position (Row::hold) when the
  // row is read and written by position.
  void hold(Row& row) const {
    if (positional(row)) row.hold(*index_);
  }

  // As Row::set: the layout's slot when the row has one, else the overlay.
  void set(Row& row, row::RowSlot value) const {
    if (positional(row)) {
      row.set_slot(*index_, std::move(value));
    } else {
      row.set(*name_, std::move(value));
    }
  }

 private:
  // A row on the layout reads and writes the name at its position (outside
  // the row's held window it reads as unbound and a write widens it), unless
  // its overlay, which Row::get consults first, holds entries.
  bool positional(const Row& row) const {
    return index_ && row.layout().get() == layout_ && row.overlay().empty();
  }

  const binding::SlotLayout* layout_;
  const std::string* name_;
  std::optional<size_t> index_;
};

}  // namespace quilfen::read
