// The Parquet data files of EXPORT DATABASE: not part of this build yet.
#include "exec/copy/export.h"

namespace quilfen::copy {

ExportStatus write_parquet_file(const std::string&, EntityKind, const RowScan&) {
  return std::unexpected(std::string("Parquet export is not supported yet"));
}

}  // namespace quilfen::copy
