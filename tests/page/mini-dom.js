// A very small DOM stand-in: enough for the page modules that build nodes.
'use strict';

class Noeud {
  constructor(doc, type) {
    this.ownerDocument = doc;
    this.nodeType = type;
    this.childNodes = [];
    this.parentNode = null;
  }
  get firstChild() { return this.childNodes[0] || null; }
  get nextSibling() {
    if (!this.parentNode) return null;
    const f = this.parentNode.childNodes;
    return f[f.indexOf(this) + 1] || null;
  }
  appendChild(n) {
    if (n.nodeType === 11) {
      for (const c of n.childNodes.slice()) this.appendChild(c);
      return n;
    }
    if (n.parentNode) n.parentNode.removeChild(n);
    n.parentNode = this;
    this.childNodes.push(n);
    return n;
  }
  removeChild(n) {
    const i = this.childNodes.indexOf(n);
    if (i >= 0) this.childNodes.splice(i, 1);
    n.parentNode = null;
    return n;
  }
  get textContent() {
    if (this.nodeType === 3) return this.data;
    return this.childNodes.map((c) => c.textContent).join('');
  }
  set textContent(v) {
    if (this.nodeType === 3) { this.data = String(v); return; }
    this.childNodes = [];
    if (v !== '') this.appendChild(this.ownerDocument.createTextNode(String(v)));
  }
}

class Texte extends Noeud {
  constructor(doc, data) { super(doc, 3); this.data = data; }
}

class Element extends Noeud {
  constructor(doc, tag) {
    super(doc, 1);
    this.tagName = tag.toUpperCase();
    this.attributes = new Map();
    const classes = new Set();
    this._classes = classes;
    this.classList = {
      add: (...c) => c.forEach((x) => classes.add(x)),
      remove: (...c) => c.forEach((x) => classes.delete(x)),
      contains: (c) => classes.has(c),
      toggle: (c, force) => {
        const on = force === undefined ? !classes.has(c) : !!force;
        if (on) classes.add(c); else classes.delete(c);
        return on;
      },
    };
  }
  get className() { return Array.from(this._classes).join(' '); }
  set className(v) { this._classes.clear(); String(v).split(/\s+/).filter(Boolean).forEach((c) => this._classes.add(c)); }
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  addEventListener() {}
}

function creerDocument() {
  const doc = {
    createElement: (t) => new Element(doc, t),
    createTextNode: (d) => new Texte(doc, String(d)),
    createDocumentFragment: () => new Noeud(doc, 11),
    getElementById: () => null,
    querySelectorAll: () => [],
    addEventListener: () => {},
  };
  doc.body = new Element(doc, 'body');
  return doc;
}

// Compact serialisation for assertions: tags and text, no attributes except class.
function serialiser(n) {
  if (n.nodeType === 3) return n.data;
  const inner = n.childNodes.map(serialiser).join('');
  if (n.nodeType === 11) return inner;
  const tag = n.tagName.toLowerCase();
  const cls = n.className ? ' class="' + n.className + '"' : '';
  return tag === 'br' ? '<br>' : '<' + tag + cls + '>' + inner + '</' + tag + '>';
}

module.exports = { creerDocument, serialiser };
