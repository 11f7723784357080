// The key document over pugixml.
#include "platform/xml.h"

#include <pugixml.hpp>
#include <string>

namespace platform::xml {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// Fragment mode keeps what pugixml would otherwise drop silently at the top level (text, a
// second root), so that the checks below can refuse it as the Windows reader does.
constexpr unsigned parseOptions = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment |
                                  pugi::parse_declaration | pugi::parse_doctype;

base::Error parseError(std::ptrdiff_t offset, const std::string& description) {
    return base::Error("XML parse error at offset " + std::to_string(offset) + ": " + description);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool allSpace(std::string_view text) {
    for (char c : text) {
        if (!isXmlSpace(c)) return false;
    }
    return true;
}

// pugixml parses a superset of XML. These are the faults of the document level that it lets
// through: no root (fragment mode allows it), a second root, text outside the root, a
// declaration that is not at the very start, and a document type (prohibited, as XmlLite does).
base::Result<pugi::xml_node> rootOf(const pugi::xml_document& document, std::size_t size,
                                    std::size_t bomLength) {
    pugi::xml_node root;
    bool first = true;
    for (pugi::xml_node node : document.children()) {
        switch (node.type()) {
            case pugi::node_element:
                if (root) return base::fail(parseError(node.offset_debug(), "More than one root element"));
                root = node;
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (node.type() == pugi::node_cdata || !allSpace(node.value())) {
                    return base::fail(parseError(node.offset_debug(), "Text outside the root element"));
                }
                break;
            case pugi::node_declaration:
                // offset_debug points at the name after "<?".
                if (!first || node.offset_debug() != static_cast<std::ptrdiff_t>(bomLength + 2)) {
                    return base::fail(parseError(node.offset_debug(), "XML declaration not at the start"));
                }
                break;
            case pugi::node_doctype:
                return base::fail(
                    parseError(node.offset_debug(), "Document type declarations are prohibited"));
            default:
                break;
        }
        first = false;
    }
    if (!root) {
        pugi::xml_parse_result missing;
        missing.status = pugi::status_no_document_element;
        return base::fail(parseError(static_cast<std::ptrdiff_t>(size), missing.description()));
    }
    return root;
}

// The character data directly inside `element`, the pieces around comments joined.
std::string textOf(pugi::xml_node element) {
    std::string text;
    for (pugi::xml_node node : element.children()) {
        if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) text += node.value();
    }
    return text;
}

}  // namespace

base::Result<KeyTexts> readKeyTexts(std::string_view document) {
    const std::size_t bomLength = document.starts_with(byteOrderMark) ? byteOrderMark.size() : 0;
    pugi::xml_document parsed;
    const pugi::xml_parse_result result =
        parsed.load_buffer(document.data(), document.size(), parseOptions, pugi::encoding_utf8);
    if (!result) return base::fail(parseError(result.offset, result.description()));
    auto root = rootOf(parsed, document.size(), bomLength);
    if (!root) return base::fail(root.error());
    // child() compares names exactly, letter case included; the first of a repeated name counts.
    return KeyTexts{textOf(root->child("Modulus")), textOf(root->child("Exponent"))};
}

}  // namespace platform::xml
