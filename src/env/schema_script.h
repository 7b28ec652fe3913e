#pragma once
// Applying a schema script (the product's tables, for tests and the demo installation) to a connection.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace revanto {

class Connection;

// Splits a script into statements: a statement ends at a line that holds only "GO" (any letter case; the line is
// dropped) or at a line whose text ends with ";" (kept). Lines that begin with "--" are left out, and so are
// statements with nothing but blanks. Does not look inside string literals: meant for our own schema scripts.
std::vector<std::string> SplitSqlScript(std::string_view script);

// Runs every statement of the script on the open connection, in order; throws DatabaseError at the first failure.
void ApplySchemaScript(Connection& connection, std::string_view script);
// The same for a script file (UTF-8); throws StreamError when the file cannot be read.
void ApplySchemaFile(Connection& connection, const std::filesystem::path& file);

}  // namespace revanto
