//===- Page.h - The station's page, built into the program -------------===//
//
// Plain HTML, CSS and JavaScript, no build step and nothing fetched from
// elsewhere: the page works on a bench without internet. The script shows
// every name through textContent, never as markup.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_STATION_PAGE_H
#define TAVORIN_CLI_STATION_PAGE_H

namespace tavorin {

/// The page; "{{TOKEN}}" stands where the token goes (empty when the page
/// must ask for it).
extern const char kPageHtml[];
extern const char kPageCss[];
extern const char kPageJs[];

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_PAGE_H
