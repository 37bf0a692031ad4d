// Stand-in until the page assets land.
#include "tray/page/assets.hpp"

namespace wendrel::page {

std::string_view index_template() {
  return R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="color-scheme" content="light dark">
<title>Wendrel</title>
<link rel="stylesheet" href="app.css">
<script src="app.js" defer></script>
</head>
<body>
<main class="page" aria-busy="true"><h1 id="state-text"></h1><p id="note"></p></main>
<!--boot-->
</body>
</html>
)";
}

std::string_view app_css() {
  return R"(:root { color-scheme: light dark; background: #f5f7fb; color: #0b1222; font: 16px system-ui, sans-serif; }
@media (prefers-color-scheme: dark) { :root { background: #0b1222; color: #f5f7fb; } }
.page[aria-busy="true"] { visibility: hidden; }
main { padding: 1.5rem; }
)";
}

std::string_view app_js() {
  return R"('use strict';
(function () {
  const post = (m) => window.ipc.postMessage(JSON.stringify(m));
  const render = (view) => {
    document.getElementById('state-text').textContent = view.state_text;
    document.getElementById('note').textContent = view.note;
  };
  window.Zelm = { receive(m) { if (m && m.type === 'view') render(m.view); } };
  const boot = document.getElementById('boot');
  if (boot) {
    const data = JSON.parse(boot.textContent);
    document.documentElement.lang = data.lang;
    render(data.view);
    document.querySelector('.page').setAttribute('aria-busy', 'false');
  }
  post({ t: 'ready' });
  requestAnimationFrame(() => requestAnimationFrame(() => post({ t: 'painted' })));
})();
)";
}

}  // namespace wendrel::page
