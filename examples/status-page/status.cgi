#!/bin/sh
# SPDX-License-Identifier: MIT
# The board's status page, as its web server runs it: a few settings declared by uciexport in
# the page's script, then shown as text, and tempquery's report as text beside them.
# UCIEXPORT and TEMPQUERY name the programs (default: from PATH).
uciexport=${UCIEXPORT:-uciexport}
tempquery=${TEMPQUERY:-tempquery}

# The controller's bytes as page text: nothing it sends may open a tag, an entity or an
# attribute's end. Byte by byte, whatever the locale.
html_text() {
    LC_ALL=C sed -e 's/&/\&amp;/g' -e 's/</\&lt;/g' -e 's/>/\&gt;/g' -e 's/"/\&quot;/g' \
        -e "s/'/\\&#39;/g"
}

printf 'Content-Type: text/html; charset=utf-8\r\n\r\n'
cat <<'PAGE'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Board status</title>
<style>
body { font: 15px/1.4 sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .8em; }
table { border-collapse: collapse; }
th, td { text-align: left; padding: .35em 1em .35em 0; border-bottom: 1px solid #ddd; }
th { font-weight: normal; color: #666; }
td { font-family: monospace; white-space: pre-wrap; }
h2 { font-size: 1.1em; margin: 1.6em 0 .5em; }
pre { display: inline-block; min-width: 20em; margin: 0; padding: .5em .8em;
    background: #f4f4f4; border-left: 4px solid #7a7; }
.incomplete pre { border-left-color: #c33; }
.incomplete h2 { color: #c33; }
</style>
</head>
<body>
<h1>Board <span id="hostname"></span></h1>
<table>
<tr><th>Description</th><td id="description"></td></tr>
<tr><th>Time zone</th><td id="timezone"></td></tr>
<tr><th>Time servers</th><td id="ntp_servers"></td></tr>
<tr><th>Guest network</th><td id="guest_ssid"></td></tr>
<tr><th>Radio channel</th><td id="channel"></td></tr>
</table>
PAGE
# tempquery marks a report it did not get whole with a last line ERROR; no report at all (no
# program) is no better.
report=$("$tempquery" | html_text)
case $report in
'' | ERROR | *'
ERROR')
    state=incomplete heading='Temperature report (incomplete)' ;;
*)
    state=complete heading='Temperature report' ;;
esac
# The parser drops the line end right after <pre>, so the report's first line is its own.
printf '<section id="temperature" class="%s">\n<h2>%s</h2>\n' "$state" "$heading"
printf '<pre id="report">\n%s\n</pre>\n</section>\n' "$report"
echo '<script>'
# Quoted: "[0]" would otherwise match a file of that name in the working folder.
"$uciexport" \
    'system.@system[0].hostname' hostname \
    'system.@system[0].description' description \
    'system.@system[0].timezone' timezone \
    'system.ntp.server' ntp_servers \
    'wireless.guest.ssid' guest_ssid \
    'wireless.@wifi-device[-1].channel' channel
cat <<'PAGE'
// Values go in as text, never as markup.
[["hostname", hostname], ["description", description], ["timezone", timezone],
    ["ntp_servers", ntp_servers], ["guest_ssid", guest_ssid], ["channel", channel]]
    .forEach(function (pair) {
        document.getElementById(pair[0]).textContent = pair[1] === "" ? "(not set)" : pair[1];
    });
</script>
</body>
</html>
PAGE
