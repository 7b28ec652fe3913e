/*
 * Cuts a schema script into statements line by line and runs them in order on a connection; the
 * file form reads the whole file as bytes and passes them on as text, so each statement reaches
 * ExecuteDirect as written, only trimmed.
 */
#include "env/schema_script.h"

#include "platform/database.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace revanto {

namespace {

bool IsGoLine(std::string_view line) {
    return line.size() == 2 && (line[0] == 'G' || line[0] == 'g') && (line[1] == 'O' || line[1] == 'o');
}

}  // namespace

std::vector<std::string> SplitSqlScript(std::string_view script) {
    std::vector<std::string> statements;
    std::string current;
    auto finish = [&] {
        if (!Trim(current).empty()) {
            statements.emplace_back(Trim(current));
        }
        current.clear();
    };
    size_t start = 0;
    // The <= lets a last line without a newline be read; a script ending in a newline gives one
    // more empty line, which trims away to nothing.
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string_view::npos) {
            end = script.size();
        }
        const std::string_view line = script.substr(start, end - start);
        const std::string_view trimmed = Trim(line);
        if (IsGoLine(trimmed)) {
            finish();
        } else if (!trimmed.starts_with("--")) {
            // The untrimmed line is kept, so indentation survives inside a statement; only the
            // finished statement is trimmed in finish.
            current.append(line);
            current.push_back('\n');
            if (trimmed.ends_with(';')) {
                finish();
            }
        }
        start = end + 1;
    }
    finish();
    return statements;
}

void ApplySchemaScript(Connection& connection, std::string_view script) {
    for (const std::string& statement : SplitSqlScript(script)) {
        connection.ExecuteDirect(statement);
    }
}

void ApplySchemaFile(Connection& connection, const std::filesystem::path& file) {
    const std::vector<uint8_t> bytes = ReadFileBytes(file);
    ApplySchemaScript(connection, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace revanto
