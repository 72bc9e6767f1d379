#!/bin/sh
# SPDX-License-Identifier: MIT
# The board's status page, as its web server runs it: a few settings declared by uciexport in
# the page's script, then shown as text. UCIEXPORT names the program (default: from PATH).
uciexport=${UCIEXPORT:-uciexport}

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
<script>
PAGE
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
