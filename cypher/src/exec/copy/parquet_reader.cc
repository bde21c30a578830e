// The Parquet row reader of COPY FROM: not part of this build yet.
#include "exec/copy/row_reader.h"

namespace quilfen::copy {

ReaderResult open_parquet_reader(const std::string&, const ReaderOptions&) {
  return std::unexpected(std::string("Parquet input is not supported yet"));
}

}  // namespace quilfen::copy
