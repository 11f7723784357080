// The key document over XmlLite, reading from a memory stream.
#include "platform/xml.h"

// windows.h first: the others build on its types.
// clang-format off
#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>
// clang-format on

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/native.h"

namespace platform::xml {

namespace {

// One COM reference, let go with Release.
template <class T>
struct ComReference {
    using Value = T*;
    static T* none() { return nullptr; }
    static bool valid(T* p) { return p != nullptr; }
    static void close(T* p) { p->Release(); }
};
template <class T>
using ComRef = win32::Owned<ComReference<T>>;

struct Code {
    DWORD code;
    const char* text;
};

// XmlLite's own texts are not there under every system (Wine has none): the usual codes
// keep a short text of ours.
constexpr Code knownCodes[] = {
    {MX_E_INPUTEND, "unexpected end of input"},
    {MX_E_ENCODING, "unrecognized encoding"},
    {MX_E_ENCODINGSWITCH, "unable to switch the encoding"},
    {MX_E_ENCODINGSIGNATURE, "unrecognized input signature"},
    {WC_E_WHITESPACE, "white space expected"},
    {WC_E_SEMICOLON, "semicolon expected"},
    {WC_E_GREATERTHAN, "'>' expected"},
    {WC_E_QUOTE, "quotation mark expected"},
    {WC_E_EQUAL, "equal sign expected"},
    {WC_E_LESSTHAN, "'<' not allowed in an attribute value"},
    {WC_E_HEXDIGIT, "hexadecimal digit expected"},
    {WC_E_DIGIT, "decimal digit expected"},
    {WC_E_LEFTBRACKET, "'[' expected"},
    {WC_E_LEFTPAREN, "'(' expected"},
    {WC_E_XMLCHARACTER, "illegal XML character"},
    {WC_E_NAMECHARACTER, "illegal name character"},
    {WC_E_SYNTAX, "incorrect document syntax"},
    {WC_E_CDSECT, "incorrect CDATA section syntax"},
    {WC_E_COMMENT, "incorrect comment syntax"},
    {WC_E_DECLDOCTYPE, "incorrect DOCTYPE declaration syntax"},
    {WC_E_NAME, "name expected"},
    {WC_E_ROOTELEMENT, "only one root element is allowed"},
    {WC_E_ELEMENTMATCH, "end tag does not match the start tag"},
    {WC_E_UNIQUEATTRIBUTE, "duplicate attribute"},
    {WC_E_TEXTXMLDECL, "XML declaration not at the start of the input"},
    {WC_E_LEADINGXML, "processing instruction name starting with 'xml'"},
    {WC_E_XMLDECL, "incorrect XML declaration syntax"},
    {WC_E_ENCNAME, "incorrect encoding name syntax"},
    {WC_E_UNDECLAREDENTITY, "undeclared entity"},
    {WC_E_PI, "incorrect processing instruction syntax"},
    {WC_E_QUESTIONMARK, "'?' expected"},
    {WC_E_CDSECTEND, "']]>' not allowed in content"},
    {WC_E_DTDPROHIBITED, "document type declarations are prohibited"},
    {WC_E_INVALIDXMLSPACE, "invalid xml:space value"},
    {NC_E_QNAMECHARACTER, "illegal qualified name character"},
    {NC_E_QNAMECOLON, "more than one colon in a qualified name"},
    {NC_E_NAMECOLON, "colon in a name"},
    {NC_E_UNDECLAREDPREFIX, "undeclared namespace prefix"},
    {SC_E_MAXELEMENTDEPTH, "elements nested too deeply"},
    {SC_E_MAXENTITYEXPANSION, "too many entity expansions"},
    {XML_E_INVALID_DECIMAL, "invalid decimal character reference"},
    {XML_E_INVALID_HEXIDECIMAL, "invalid hexadecimal character reference"},
    {XML_E_INVALID_UNICODE, "character reference to an invalid character"},
    {XML_E_INVALIDENCODING, "invalid encoding"},
};

// The system's text for the code where it has one (XmlLite's module first), else ours.
std::string codeText(DWORD code) {
    if (std::optional<std::string> text = win32::messageText(code, GetModuleHandleW(L"xmllite.dll")))
        return *text;
    for (const Code& known : knownCodes) {
        if (known.code == code) return known.text;
    }
    return "XML reader failure";
}

base::Error parseError(HRESULT code, IXmlReader* reader) {
    char prefix[96];
    UINT line = 0;
    UINT column = 0;
    if (reader != nullptr) {
        reader->GetLineNumber(&line);
        reader->GetLinePosition(&column);
    }
    if (line != 0) {
        std::snprintf(prefix, sizeof prefix,
                      "XML parse error 0x%08lX at line %u, position %u: ", static_cast<unsigned long>(code),
                      line, column);
    } else {
        std::snprintf(prefix, sizeof prefix, "XML parse error 0x%08lX: ", static_cast<unsigned long>(code));
    }
    return base::Error(prefix + codeText(static_cast<DWORD>(code)));
}

class KeyReader {
public:
    KeyReader(IXmlReader* reader, std::size_t documentSize) : reader_(reader), documentSize_(documentSize) {}

    base::Result<KeyTexts> read() {
        HRESULT hr;
        XmlNodeType type = XmlNodeType_None;
        std::size_t nodes = 0;
        while ((hr = reader_->Read(&type)) == S_OK) {
            // Every node takes at least one byte of input. Wine's reader, given a document that
            // ends inside a text, reports that text again and again.
            if (++nodes > documentSize_ + 16) {
                return base::fail(parseError(static_cast<HRESULT>(MX_E_INPUTEND), reader_));
            }
            if (auto step = take(type); !step) return base::fail(step.error());
        }
        if (hr != S_FALSE) return base::fail(parseError(hr, reader_));
        // XmlLite reports this itself on Windows; Wine's reader does not for every input.
        if (!rootSeen_ || depth_ != 0)
            return base::fail(parseError(static_cast<HRESULT>(MX_E_INPUTEND), reader_));
        return std::move(texts_);
    }

private:
    base::Status take(XmlNodeType type) {
        switch (type) {
            case XmlNodeType_Element:
                return element();
            case XmlNodeType_EndElement:
                if (depth_ == 2) capture_ = nullptr;
                --depth_;
                return {};
            case XmlNodeType_Text:
            case XmlNodeType_CDATA:
            case XmlNodeType_Whitespace:
                // Only the character data directly inside the element counts.
                if (capture_ != nullptr && depth_ == 2) return appendValue();
                return {};
            default:
                return {};
        }
    }

    base::Status element() {
        if (depth_ == 0) rootSeen_ = true;
        if (depth_ == 1) {
            const wchar_t* name = nullptr;
            UINT length = 0;
            HRESULT hr = reader_->GetQualifiedName(&name, &length);
            if (FAILED(hr)) return base::fail(parseError(hr, reader_));
            const std::wstring_view qualified(name, length);
            // Names compare exactly, letter case included; the first of a repeated name counts.
            if (qualified == L"Modulus" && !modulusSeen_) {
                modulusSeen_ = true;
                capture_ = &texts_.modulus;
            } else if (qualified == L"Exponent" && !exponentSeen_) {
                exponentSeen_ = true;
                capture_ = &texts_.exponent;
            }
        }
        // An empty element has no end node.
        if (reader_->IsEmptyElement()) {
            if (depth_ == 1) capture_ = nullptr;
        } else {
            ++depth_;
        }
        return {};
    }

    base::Status appendValue() {
        const wchar_t* value = nullptr;
        UINT length = 0;
        HRESULT hr = reader_->GetValue(&value, &length);
        if (FAILED(hr)) return base::fail(parseError(hr, reader_));
        capture_->append(win32::narrow(std::wstring_view(value, length)));
        return {};
    }

    IXmlReader* reader_;
    std::size_t documentSize_;
    KeyTexts texts_;
    std::string* capture_ = nullptr;
    int depth_ = 0;  // open elements
    bool rootSeen_ = false;
    bool modulusSeen_ = false;
    bool exponentSeen_ = false;
};

}  // namespace

base::Result<KeyTexts> readKeyTexts(std::string_view document) {
    // The mark only says UTF-8, which the reader assumes anyway; Wine's reader aborts the process
    // on a document that is the mark alone.
    if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
    if (document.size() > 0xFFFFFFFFu) return base::fail("XML reader: document too large");
    ComRef<IStream> stream;
    // A view of nothing may carry no address; the stream wants one.
    const char* bytes = document.empty() ? "" : document.data();
    *stream.out() =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes), static_cast<UINT>(document.size()));
    if (!stream.valid()) return base::fail("XML reader: no memory for the input stream");
    ComRef<IXmlReader> reader;
    HRESULT hr = CreateXmlReader(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.out()), nullptr);
    if (FAILED(hr)) return base::fail(parseError(hr, nullptr));
    // Document types stay prohibited (XmlLite's default): no entity expansion from the input.
    hr = reader.get()->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
    if (SUCCEEDED(hr)) hr = reader.get()->SetInput(stream.get());
    if (FAILED(hr)) return base::fail(parseError(hr, nullptr));
    return KeyReader(reader.get(), document.size()).read();
}

}  // namespace platform::xml
