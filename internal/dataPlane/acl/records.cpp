/*
 * Maps the stored mode record to its single column, "mode".
 */
#include "internal/dataPlane/acl/records.h"

namespace zerla::acl {

using database::Col;

std::vector<database::ColumnSpec<ACLModeDB>> ACLModeDB::Columns() {
  return {Col<ACLModeDB>("mode", &ACLModeDB::Mode)};
}

}  // namespace zerla::acl
