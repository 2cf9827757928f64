#include "app/editors/MCPSchemaText.h"

#include "app/ui/OutsideText.h"
#include "core_client/JSONValue.h"
#include "foundation/JsonWriteOptions.h"

namespace quorvel::app::editors {

QString prettyJSON(const core_client::JSONValue& value)
{
    // Unlike the payload viewers' "—", a schema that cannot be written reads as an empty one.
    auto text = value.encode(foundation::prettyJson);
    if (!text) {
        return QStringLiteral("{}");
    }
    // A server's schema: what would hide or move text in its strings shows as an escape.
    return ui::jsonWithVisibleEscapes(QString::fromStdString(*text));
}

} // namespace quorvel::app::editors
