/*
 * Keeps the JSON support script as one constant literal and hands it out through
 * JsonSupportScript. The script works inside a closure, so only JSON.stringify, get__count and the
 * two prototype helpers reach the global scope; the engine's own serialiser is captured before
 * being replaced, so calls with a replacer or indentation still reach it. The serialiser str reads
 * holder[key], unwraps dates, toJSON results and boxed primitives, then recurses with a stack of
 * open values; meeting one already on it throws TypeError rather than looping. Values with no JSON
 * text become null inside arrays and are dropped from objects.
 */
#include "script/json_support.h"

namespace pelorin {

namespace {

// Kept as one literal so the engine compiles it in one go. The serialiser is
// written out in script rather than taken from the engine because the
// engine's own JSON.stringify leaves most of the ranges above unescaped.
constexpr std::string_view kScript =
    R"js(function get__count(c){var i=-2;if(c==null)return 0;for(v in c)i++;return i}
(function () {
'use strict';
var engineStringify = JSON.stringify;
var toStr = Object.prototype.toString;
var hasOwn = Object.prototype.hasOwnProperty;
var escapable = /[\\"\u0000-\u001f\u007f-\u009f\u00ad\u0600-\u0604\u070f\u17b4\u17b5\u200c-\u200f\u2028-\u202f\u2060-\u206f\ufeff\ufff0-\uffff]/g;
var meta = {'\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r', '"': '\\"', '\\': '\\\\'};
var dateToJson = Date.prototype.toJSON;

function escapeChar(c) {
  var m = meta[c];
  return typeof m === 'string' ? m : '\\u' + ('0000' + c.charCodeAt(0).toString(16)).slice(-4);
}

// A surrogate without its partner stands for no character: it is written as
// U+FFFD, the character it reads as everywhere else, so a text holding one
// serialises the same way every time.
var surrogates = /[\ud800-\udbff][\udc00-\udfff]|[\ud800-\udfff]/g;

function keepPair(pair) {
  return pair.length === 2 ? pair : '\ufffd';
}

function quote(s) {
  return '"' + s.replace(surrogates, keepPair).replace(escapable, escapeChar) + '"';
}

// The engine's own number text is not always read back as the same number
// (large integers near a halfway point come back one step off), so a number
// whose text does not is written with the fewest digits that are.
function plainDigits(t) {
  var m = /^(-?)(\d)(?:\.(\d*))?e\+(\d+)$/.exec(t);
  if (!m) {
    return t;
  }
  var frac = m[3] || '', exp = +m[4];
  if (exp >= 21 || frac.length > exp) {
    return t;
  }
  while (frac.length < exp) {
    frac += '0';
  }
  return m[1] + m[2] + frac;
}

function numberText(v) {
  var s = String(v), p, t;
  if (Number(s) === v) {
    return s;
  }
  for (p = 1; p <= 21; p += 1) {
    t = plainDigits(v.toPrecision(p));
    if (Number(t) === v) {
      return t;
    }
  }
  return s;
}

function two(n) {
  return n < 10 ? '0' + n : '' + n;
}

function dateText(d) {
  if (!isFinite(d.getTime())) {
    return null;
  }
  return d.getUTCFullYear() + '-' + two(d.getUTCMonth() + 1) + '-' + two(d.getUTCDate()) +
      'T' + two(d.getUTCHours()) + ':' + two(d.getUTCMinutes()) + ':' + two(d.getUTCSeconds()) + 'Z';
}

// The JSON text of holder[key], or undefined when the value has none.
function str(key, holder, open) {
  var value = holder[key];
  var cls, parts, i, k, text, out;
  if (value && typeof value === 'object') {
    cls = toStr.call(value);
    if (cls === '[object Date]' && value.toJSON === dateToJson) {
      value = dateText(value);
    } else if (typeof value.toJSON === 'function') {
      value = value.toJSON(key);
    } else if (cls === '[object String]' || cls === '[object Number]' || cls === '[object Boolean]') {
      value = value.valueOf();
    }
  }
  switch (typeof value) {
  case 'string':
    return quote(value);
  case 'number':
    return isFinite(value) ? numberText(value) : 'null';
  case 'boolean':
    return String(value);
  case 'object':
    if (!value) {
      return 'null';
    }
    if (open.indexOf(value) >= 0) {
      throw new TypeError('cyclic value');
    }
    open.push(value);
    parts = [];
    if (toStr.call(value) === '[object Array]') {
      for (i = 0; i < value.length; i += 1) {
        text = str(String(i), value, open);
        parts.push(text === undefined ? 'null' : text);
      }
      out = '[' + parts.join(',') + ']';
    } else {
      for (k in value) {
        if (hasOwn.call(value, k)) {
          text = str(k, value, open);
          if (text !== undefined) {
            parts.push(quote(k) + ':' + text);
          }
        }
      }
      out = '{' + parts.join(',') + '}';
    }
    open.pop();
    return out;
  }
  return undefined;
}

JSON.stringify = function (value, replacer, space) {
  if ((replacer !== undefined && replacer !== null) || (space !== undefined && space !== null)) {
    return engineStringify.apply(JSON, arguments);
  }
  return str('', {'': value}, []);
};

if (!Object.prototype.toJSONString) {
  Object.prototype.toJSONString = function (filter) { return JSON.stringify(this, filter); };
  Object.prototype.parseJSON = function (filter) { return JSON.parse(this, filter); };
}
}());
)js";

}  // namespace

// Returns the literal unchanged, from "function get__count" to the line break after the closing
// "}());". The literal has static storage, so the view stays valid for the whole run and callers
// need no copy. In it, get__count starts at -2 to offset the two enumerable prototype helpers that
// a for-in loop also visits: an array of three elements counts -2 + 3 + 2 = 3. numberText tries
// rising precisions when a number's own text does not read back, and plainDigits widens "1.5e+3"
// to "1500" by padding the fraction "5" to three digits.
std::string_view JsonSupportScript() {
  return kScript;
}

}  // namespace pelorin
