// How the page is drawn on this machine. Without a graphics card the browser
// draws every frame on the processor: then each background blur (the glass
// panels) is computed again for every frame, whatever changed, and the
// floating orbs ask for a new frame all the time. A keystroke in the station
// search then waited for a whole second. On such a machine the page drops the
// blur and holds the orbs still (class "software-rendering" on <html>);
// everywhere else it keeps its full look.
//
// The answer is in <html data-graphics="software|hardware"> once known.

const SOFTWARE = /swiftshader|llvmpipe|softpipe|software|basic render/i;

// The renderer's name as WebGL reports it; "" when the browser has no WebGL
// at all (which it only lacks when it draws without a graphics card).
function rendererName() {
  const gl = document.createElement("canvas").getContext("webgl");
  if (!gl) return "";
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  gl.getExtension("WEBGL_lose_context")?.loseContext();
  return name;
}

export function drawsInSoftware(name) {
  return !name || SOFTWARE.test(name);
}

function decide() {
  const software = drawsInSoftware(rendererName());
  const root = document.documentElement;
  root.classList.toggle("software-rendering", software);
  root.dataset.graphics = software ? "software" : "hardware";
}

// Asking WebGL takes a few milliseconds: done once the page has been shown.
export function initGraphics() {
  if ("requestIdleCallback" in window) requestIdleCallback(decide, { timeout: 1000 });
  else setTimeout(decide, 0);
}
