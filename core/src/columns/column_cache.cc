#include "columns/column_cache.h"

namespace quilfen::columns {

void ColumnCache::note_dirty(uint64_t id) {
  std::lock_guard<std::mutex> l(log_mu_);
  if (!invalidated_) dirty_ids_.push_back(id);
}

void ColumnCache::note_dirty_many(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> l(log_mu_);
  if (!invalidated_) dirty_ids_.insert(dirty_ids_.end(), ids.begin(), ids.end());
}

void ColumnCache::invalidate() {
  std::lock_guard<std::mutex> l(log_mu_);
  invalidated_ = true;
  dirty_ids_.clear();
}

ColumnCache::Taken ColumnCache::take_dirty() {
  std::lock_guard<std::mutex> l(log_mu_);
  Taken t;
  t.dirty_ids.swap(dirty_ids_);
  t.invalidated = invalidated_;
  invalidated_ = false;
  return t;
}

bool ColumnCache::is_current_log() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return dirty_ids_.empty() && !invalidated_;
}

size_t ColumnCache::dirty_count() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return dirty_ids_.size();
}

bool ColumnCache::invalidated() const {
  std::lock_guard<std::mutex> l(log_mu_);
  return invalidated_;
}

}  // namespace quilfen::columns
