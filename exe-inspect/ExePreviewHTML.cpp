/*
 * Builds the preview page as one string. head supplies the fixed styles and leaves the header
 * element open; render adds icon, title and sub-lines, closes the header and appends the table.
 * Text from the summary and the icon address pass through escape before they enter the markup,
 * since names and version strings come from the inspected file. A new field needs the same step.
 */
#include "exe-inspect/ExePreviewHTML.h"

namespace exeinspect {

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::string& ExePreviewHTML::head() {
    static const std::string text =
        "<!doctype html>\n"
        "<html lang=\"tr\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n"
        "<style>\n"
        ":root { color-scheme: light dark; --fg: #1d1d1f; --mute: #6e6e73; --line: #d2d2d7; "
        "--bg: #ffffff; }\n"
        "@media (prefers-color-scheme: dark) { :root { --fg: #f5f5f7; --mute: #a1a1a6; "
        "--line: #3a3a3c; --bg: #1e1e1e; } }\n"
        "body { margin: 0; padding: 28px 32px; font: 13px -apple-system, system-ui, sans-serif; "
        "color: var(--fg); background: var(--bg); }\n"
        "header { display: flex; gap: 20px; align-items: center; margin-bottom: 20px; }\n"
        ".icon { width: 96px; height: 96px; flex: none; image-rendering: auto; }\n"
        ".icon.none { border-radius: 18px; background: var(--line); }\n"
        "h1 { font-size: 20px; font-weight: 600; margin: 0 0 4px; word-break: break-word; }\n"
        ".sub { color: var(--mute); margin-top: 2px; word-break: break-all; }\n"
        "table { border-collapse: collapse; width: 100%; }\n"
        "th, td { text-align: left; vertical-align: top; padding: 6px 0; "
        "border-top: 1px solid var(--line); }\n"
        "th { color: var(--mute); font-weight: 400; width: 140px; padding-right: 16px; "
        "white-space: nowrap; }\n"
        "td { word-break: break-word; }\n"
        "</style></head>\n"
        "<body>\n"
        "<header>";
    return text;
}

std::string ExePreviewHTML::escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Each input character is handled once, so the ampersand of a replacement is not escaped
    // again: a<b becomes a&lt;b. Quotes are covered because render also puts escaped text inside
    // an attribute. Other bytes pass unchanged, which keeps UTF-8 intact.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string ExePreviewHTML::render(const ExeSummary& summary,
                                   const std::optional<std::string>& iconSrc) {
    std::string rowLines;
    for (const auto& row : summary.rows()) {
        if (!rowLines.empty()) rowLines += "\n";
        rowLines += "<tr><th>" + escape(row.label) + "</th><td>" + escape(row.value) + "</td></tr>";
    }
    // Without an icon, a plain box of the same size holds its place.
    std::string icon = iconSrc ? "<img class=\"icon\" src=\"" + escape(*iconSrc) + "\" alt=\"\">"
                               : "<div class=\"icon none\"></div>";
    std::string title = summary.title();
    std::string subs;
    if (auto company = summary.company()) subs += "<div class=\"sub\">" + escape(*company) + "</div>";
    // When the title is the file name itself, the sub-line would only repeat it.
    if (summary.fileName != title) subs += "<div class=\"sub\">" + escape(summary.fileName) + "</div>";
    return head() + icon + "<div><h1>" + escape(title) + "</h1>" + subs +
           "</div></header>\n<table>\n" + rowLines + "\n</table>\n</body></html>";
}

}  // namespace exeinspect
