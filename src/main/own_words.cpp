/*
 * Chooses the language and the texts of the page the shell shows while the app is away, and fills
 * them into an HTML template. words_for holds the wording for each outage and serves both public
 * builders: own_page_headline takes its sentence with the detail as given, while own_page_html
 * passes in a detail that is already escaped. Nothing is kept between calls.
 */
#include "main/own_words.h"

#include "main/page_menu.h"

namespace vantel {

std::string_view own_page_template();

// The part before the underscore is compared exactly, in lower case; a tag without one is taken
// whole. With "C", "fr_FR.UTF-8", "en_US.UTF-8" the first gives no tag, "fr" matches neither
// language, and "en" settles on English.
Language shell_language(std::span<const std::string> user_languages) {
  for (const std::string& name : user_languages) {
    const auto tag = language_tag(name);
    if (!tag) continue;
    const std::string language = tag->substr(0, tag->find('_'));
    if (language == "de") return Language::German;
    if (language == "en") return Language::English;
  }
  return Language::German;
}

namespace {

struct Words {
  std::string headline, detail;
};

// "{}" in a text stands for the outage's detail.
std::string with_detail(std::string_view text, std::string_view detail) {
  std::string out(text);
  // Only the first "{}" is filled and the inserted detail is not searched again, so braces inside
  // it stay. A text without the mark comes back unchanged.
  if (const auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, detail);
  return out;
}

// The detail goes in as it comes, so a caller whose result ends up in HTML has to escape it first.
// Only ServerError, LeftServer and Certificate use it.
Words words_for(Outage outage, std::string_view detail, Language language) {
  const bool de = language == Language::German;
  const std::string_view again =
      de ? "Vantel versucht es von selbst wieder, sobald er antwortet." : "Vantel tries again by itself once it answers.";
  switch (outage) {
    case Outage::Unreachable:
      return {de ? "Der Server ist nicht erreichbar" : "The server cannot be reached", std::string(again)};
    // The German literal is split after \xa4 because a hex escape takes in every hex digit that
    // follows, and the "d" of "dt" is one. The same holds before "ffnet" and "en" further down.
    case Outage::Offline:
      return {de ? "Dieser Computer ist offline" : "This computer is offline",
              de ? "Sobald das Netzwerk wieder da ist, l\xc3\xa4" "dt Vantel die App von selbst."
                 : "Vantel loads the app by itself once the network is back."};
    case Outage::Stopped:
      return {de ? "Die App funktioniert nicht mehr" : "The app stopped working",
              de ? "Sie wurde mehrmals kurz nacheinander unerwartet beendet."
                 : "It ended unexpectedly several times in a short while."};
    case Outage::ServerError:
      return {with_detail(de ? "Der Server meldet einen Fehler ({})" : "The server reports an error ({})", detail),
              std::string(again)};
    case Outage::NoAnswer:
      return {de ? "Der Server antwortet nicht" : "The server does not answer",
              de ? "Er hat die Verbindung angenommen, aber keine Seite geschickt. Vantel versucht es von selbst wieder."
                 : "It took the connection but sent no page. Vantel tries again by itself."};
    case Outage::Empty:
      return {de ? "Der Server hat eine leere Seite geschickt" : "The server sent an empty page", std::string(again)};
    case Outage::LeftServer:
      return {de ? "Die App hat an eine andere Adresse weitergeleitet" : "The app forwarded to another address",
              with_detail(de ? "{} wurde im Browser ge\xc3\xb6" "ffnet. Vantel versucht es von selbst wieder."
                             : "{} was opened in the browser. Vantel tries again by itself.",
                          detail)};
    case Outage::Certificate:
      return {de ? "Dem Zertifikat des Servers wird nicht vertraut" : "The server's certificate is not trusted",
              with_detail(de ? "Vantel verbindet sich nicht mit {}, solange es nicht vertrauensw\xc3\xbc" "rdig ist."
                             : "Vantel does not connect to {} while it is not trusted.",
                          detail)};
  }
  // Reached only for a value without a case above; headline and detail are then both empty.
  return {};
}

// Both kinds of quote are escaped too, so the result also fits inside a quoted attribute. Going
// byte by byte leaves UTF-8 intact, since the bytes of its longer sequences are never ASCII.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  append_html_escaped(out, text);
  return out;
}

}  // namespace

std::string own_page_headline(Outage outage, std::string_view detail, Language language) {
  return words_for(outage, detail, language).headline;
}

std::string own_page_html(Outage outage, std::string_view address, std::string_view detail, Language language) {
  const bool de = language == Language::German;
  // Texts from outside (the address, the detail) are escaped and go in last, in one pass
  // over the template's marks: marks inside them stay as they are.
  const Words words = words_for(outage, escaped(detail), language);
  // The first name that matches wins, so a mark whose name begins with another mark's whole name
  // would have to stand before it.
  const std::pair<std::string_view, std::string> marks[] = {
      {"__LANG__", de ? "de" : "en"},
      {"__HEADLINE__", words.headline},
      {"__DETAIL__", words.detail},
      {"__ADDRESS_LABEL__", de ? "Adresse" : "Address"},
      {"__ADDRESS__", escaped(address)},
      {"__TRY_AGAIN__", de ? "Erneut versuchen" : "Try again"},
      {"__MINIMIZE__", de ? "Minimieren" : "Minimize"},
      {"__MAXIMIZE__", de ? "Maximieren" : "Maximize"},
      {"__CLOSE__", de ? "Schlie\xc3\x9f" "en" : "Close"},
  };
  const std::string_view page = own_page_template();
  std::string out;
  out.reserve(page.size() + address.size() + 256);
  std::size_t at = 0;
  // Everything before `at` is already in `out`. For "a__b__LANG__c" in German, the "__" at 1 fits
  // no mark, so "a__" is copied and `at` is 3; the mark at 4 then adds "b" and "de", and `at`
  // becomes 12.
  while (at < page.size()) {
    const auto mark = page.find("__", at);
    if (mark == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [name, text] : marks) {
      if (page.substr(mark, name.size()) == name) {
        out.append(page.substr(at, mark - at));
        out += text;
        at = mark + name.size();
        replaced = true;
        break;
      }
    }
    // Stepping over both underscores keeps the loop moving when they begin no known mark.
    if (!replaced) {
      out.append(page.substr(at, mark + 2 - at));
      at = mark + 2;
    }
  }
  // Copies what follows the last "__", or the whole template if it has none; `at` is at most the
  // page's size, so substr cannot throw.
  out.append(page.substr(at));
  return out;
}

}  // namespace vantel
