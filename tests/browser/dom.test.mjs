// The page's `html` template: every value it inserts lands as inert text,
// whatever markup, quotes or address schemes it holds.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, startProgram } from './helpers.mjs';

let program, browser, page;
before(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(program.url + '/');
});
after(async () => {
  await browser?.close();
  await program?.stop();
});

const hostile = [
  '<img src=x onerror="window.pwned=1">',
  '" onmouseover="window.pwned=1" x="',
  "' onfocus='window.pwned=1' autofocus x='",
  'a b onclick=window.pwned=1',
  '&amp; &lt;b&gt; </p><script>window.pwned=1</script>',
];

test('values land as text in text, double-quoted, single-quoted and bare attribute positions', async () => {
  const got = await page.evaluate(async (values) => {
    const { html, element } = await import('/js/dom.js');
    return values.map((v) => {
      const el = element(html`<p title="${v}" data-one='${v}' data-bare=${v}>${v}<b>${[v, html`<i>${v}</i>`]}</b></p>`);
      document.body.appendChild(el);
      const out = {
        text: el.firstChild.textContent, list: el.querySelector('b').textContent, nested: el.querySelector('i').textContent,
        title: el.getAttribute('title'), one: el.getAttribute('data-one'), bare: el.getAttribute('data-bare'),
        attrs: el.getAttributeNames().sort(), elements: el.querySelectorAll('*').length,
      };
      el.remove();
      return out;
    });
  }, hostile);
  got.forEach((g, i) => {
    const v = hostile[i];
    assert.deepEqual(g, { text: v, list: v + v, nested: v, title: v, one: v, bare: v,
      attrs: ['data-bare', 'data-one', 'title'], elements: 2 }, v);
  });
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('addresses: whole URLs keep only safe schemes, URL parts are percent-encoded', async () => {
  const cases = [
    ['https://example.org/a?b=1&c=2', 'https://example.org/a?b=1&c=2'],
    ['/api/download/file?name=x', '/api/download/file?name=x'],
    ['javascript:alert(1)', 'about:invalid'],
    [' JaVa\tScRiPt:alert(1)', 'about:invalid'],
    ['data:text/html,<script>alert(1)</script>', 'about:invalid'],
    ['vbscript:x', 'about:invalid'],
  ];
  const got = await page.evaluate(async (cases) => {
    const { html, element } = await import('/js/dom.js');
    const whole = cases.map(([v]) => element(html`<a href="${v}">x</a>`).getAttribute('href'));
    const name = `a&b=c#"d' e/..%20`;
    const part = element(html`<a href="/api/download/file?name=${name}&amp;inline=true"><img src="/x?q=${name}"></a>`);
    const url = (value) => new URL(value, location.href).searchParams;
    return {
      whole,
      name: url(part.getAttribute('href')).get('name'),
      inline: url(part.getAttribute('href')).get('inline'),
      img: url(part.querySelector('img').getAttribute('src')).get('q'),
      expected: name,
    };
  }, cases);
  assert.deepEqual(got.whole, cases.map(([, want]) => want));
  assert.equal(got.name, got.expected);
  assert.equal(got.inline, 'true');
  assert.equal(got.img, got.expected);
});

test('style and event-handler attributes take no values; values inside a tag are refused', async () => {
  const errors = await page.evaluate(async () => {
    const { html } = await import('/js/dom.js');
    const tries = [
      () => html`<div style="background:url('${'x'}')"></div>`,
      () => html`<div onclick="${'x'}"></div>`,
      () => html`<div ${'onclick=x'}></div>`,
      () => html`<iframe srcdoc="${'<b>'}"></iframe>`,
    ];
    return tries.map((t) => { try { t(); return 'accepted'; } catch (e) { return 'refused'; } });
  });
  assert.deepEqual(errors, ['refused', 'refused', 'refused', 'refused']);
});

test('a list of pieces renders side by side, without commas between them', async () => {
  const text = await page.evaluate(async () => {
    const { html, render } = await import('/js/dom.js');
    const box = document.createElement('div');
    render(box, ['Anna', 'Bea', 'Cem'].map((n) => html`<span class="card">${n}</span>`));
    return box.textContent;
  });
  assert.equal(text, 'AnnaBeaCem');
});
