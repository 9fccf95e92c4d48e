#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/database/conn.h"
#include "internal/database/schema.h"

// SQL text built from a validated table description. Only names from the record declaration
// and `where` fragments written in code ever become SQL text; values are always parameters.
namespace zerla::database::sql {

std::string CreateTable(const TableInfo& t);
std::string AddColumn(const TableInfo& t, const ColumnInfo& c);
std::string CreateIndex(const TableInfo& t, const IndexInfo& i);
std::string DropTable(const TableInfo& t);
// Every column, rows not soft-deleted, in key order.
std::string Select(const TableInfo& t, std::string_view where, bool first_only);
std::string Count(const TableInfo& t, std::string_view where);
// Inserts the given columns and returns the whole stored row.
std::string Insert(const TableInfo& t, const std::vector<size_t>& columns);
// Sets the given columns of the row with the key given as the last parameter.
std::string UpdateByKey(const TableInfo& t, const std::vector<size_t>& columns);
std::string UpdateWhere(const TableInfo& t, const std::vector<std::string>& columns,
                        std::string_view where);
std::string SoftDelete(const TableInfo& t, std::string_view where);
std::string HardDelete(const TableInfo& t, std::string_view where);

base::Result<bool> HasTable(Conn& conn, std::string_view table);
// Creates the table when missing, adds missing columns, creates missing indexes. Columns and
// indexes are never dropped or changed; rows are kept.
base::Result<void> Migrate(Conn& conn, const TableInfo& t);

}  // namespace zerla::database::sql
