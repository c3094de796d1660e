// The listing page script. It reads the page data embedded in the template.
(function () {
  "use strict";
  const el = document.getElementById("index-data");
  const app = document.getElementById("app");
  if (!el || !app) return;
  try {
    const data = JSON.parse(atob(el.innerHTML.trim()));
    app.textContent = JSON.stringify(data);
  } catch (_) {
    app.textContent = "";
  }
})();
