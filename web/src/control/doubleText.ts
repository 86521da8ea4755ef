// Doubles as the library's JSON writer (nlohmann::json) prints them: Grisu2 digits, then
// fixed notation for exponents -4…15 (a whole number keeps ".0") and "1.5e+16" beyond. The
// digits are not always the shortest, so the browser's own Number-to-text cannot stand in.

const mask64 = (1n << 64n) - 1n;
const alpha = -60;

interface DiyFp {
  readonly f: bigint; // 64-bit significand
  readonly e: number;
}

// Rounded upper 64 bits of the 128-bit product (ties up).
function multiply(x: DiyFp, y: DiyFp): DiyFp {
  return { f: ((x.f * y.f + (1n << 63n)) >> 64n) & mask64, e: x.e + y.e + 64 };
}

function bitLength(value: bigint): number {
  return value.toString(2).length;
}

function normalize(x: DiyFp): DiyFp {
  const shift = 64 - bitLength(x.f);
  return { f: x.f << BigInt(shift), e: x.e - shift };
}

function boundaries(value: number): { w: DiyFp; minus: DiyFp; plus: DiyFp } {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, value);
  const bits = view.getBigUint64(0);
  const hidden = 1n << 52n;
  const exponentBits = Number(bits >> 52n);
  const fraction = bits & (hidden - 1n);
  const v: DiyFp =
    exponentBits === 0 ? { f: fraction, e: -1074 } : { f: fraction + hidden, e: exponentBits - 1075 };
  const lowerIsCloser = fraction === 0n && exponentBits > 1;
  const plus = normalize({ f: 2n * v.f + 1n, e: v.e - 1 });
  const rawMinus: DiyFp = lowerIsCloser ? { f: 4n * v.f - 1n, e: v.e - 2 } : { f: 2n * v.f - 1n, e: v.e - 1 };
  const minus = { f: rawMinus.f << BigInt(rawMinus.e - plus.e), e: plus.e };
  return { w: normalize(v), minus, plus };
}

// c = f × 2^e ≈ 10^k for k = -300, -292, …, 324.
const cachedPowers: ReadonlyArray<readonly [bigint, number, number]> = [
  [0xAB70FE17C79AC6CAn, -1060, -300],
  [0xFF77B1FCBEBCDC4Fn, -1034, -292],
  [0xBE5691EF416BD60Cn, -1007, -284],
  [0x8DD01FAD907FFC3Cn, -980, -276],
  [0xD3515C2831559A83n, -954, -268],
  [0x9D71AC8FADA6C9B5n, -927, -260],
  [0xEA9C227723EE8BCBn, -901, -252],
  [0xAECC49914078536Dn, -874, -244],
  [0x823C12795DB6CE57n, -847, -236],
  [0xC21094364DFB5637n, -821, -228],
  [0x9096EA6F3848984Fn, -794, -220],
  [0xD77485CB25823AC7n, -768, -212],
  [0xA086CFCD97BF97F4n, -741, -204],
  [0xEF340A98172AACE5n, -715, -196],
  [0xB23867FB2A35B28En, -688, -188],
  [0x84C8D4DFD2C63F3Bn, -661, -180],
  [0xC5DD44271AD3CDBAn, -635, -172],
  [0x936B9FCEBB25C996n, -608, -164],
  [0xDBAC6C247D62A584n, -582, -156],
  [0xA3AB66580D5FDAF6n, -555, -148],
  [0xF3E2F893DEC3F126n, -529, -140],
  [0xB5B5ADA8AAFF80B8n, -502, -132],
  [0x87625F056C7C4A8Bn, -475, -124],
  [0xC9BCFF6034C13053n, -449, -116],
  [0x964E858C91BA2655n, -422, -108],
  [0xDFF9772470297EBDn, -396, -100],
  [0xA6DFBD9FB8E5B88Fn, -369, -92],
  [0xF8A95FCF88747D94n, -343, -84],
  [0xB94470938FA89BCFn, -316, -76],
  [0x8A08F0F8BF0F156Bn, -289, -68],
  [0xCDB02555653131B6n, -263, -60],
  [0x993FE2C6D07B7FACn, -236, -52],
  [0xE45C10C42A2B3B06n, -210, -44],
  [0xAA242499697392D3n, -183, -36],
  [0xFD87B5F28300CA0En, -157, -28],
  [0xBCE5086492111AEBn, -130, -20],
  [0x8CBCCC096F5088CCn, -103, -12],
  [0xD1B71758E219652Cn, -77, -4],
  [0x9C40000000000000n, -50, 4],
  [0xE8D4A51000000000n, -24, 12],
  [0xAD78EBC5AC620000n, 3, 20],
  [0x813F3978F8940984n, 30, 28],
  [0xC097CE7BC90715B3n, 56, 36],
  [0x8F7E32CE7BEA5C70n, 83, 44],
  [0xD5D238A4ABE98068n, 109, 52],
  [0x9F4F2726179A2245n, 136, 60],
  [0xED63A231D4C4FB27n, 162, 68],
  [0xB0DE65388CC8ADA8n, 189, 76],
  [0x83C7088E1AAB65DBn, 216, 84],
  [0xC45D1DF942711D9An, 242, 92],
  [0x924D692CA61BE758n, 269, 100],
  [0xDA01EE641A708DEAn, 295, 108],
  [0xA26DA3999AEF774An, 322, 116],
  [0xF209787BB47D6B85n, 348, 124],
  [0xB454E4A179DD1877n, 375, 132],
  [0x865B86925B9BC5C2n, 402, 140],
  [0xC83553C5C8965D3Dn, 428, 148],
  [0x952AB45CFA97A0B3n, 455, 156],
  [0xDE469FBD99A05FE3n, 481, 164],
  [0xA59BC234DB398C25n, 508, 172],
  [0xF6C69A72A3989F5Cn, 534, 180],
  [0xB7DCBF5354E9BECEn, 561, 188],
  [0x88FCF317F22241E2n, 588, 196],
  [0xCC20CE9BD35C78A5n, 614, 204],
  [0x98165AF37B2153DFn, 641, 212],
  [0xE2A0B5DC971F303An, 667, 220],
  [0xA8D9D1535CE3B396n, 694, 228],
  [0xFB9B7CD9A4A7443Cn, 720, 236],
  [0xBB764C4CA7A44410n, 747, 244],
  [0x8BAB8EEFB6409C1An, 774, 252],
  [0xD01FEF10A657842Cn, 800, 260],
  [0x9B10A4E5E9913129n, 827, 268],
  [0xE7109BFBA19C0C9Dn, 853, 276],
  [0xAC2820D9623BF429n, 880, 284],
  [0x80444B5E7AA7CF85n, 907, 292],
  [0xBF21E44003ACDD2Dn, 933, 300],
  [0x8E679C2F5E44FF8Fn, 960, 308],
  [0xD433179D9C8CB841n, 986, 316],
  [0x9E19DB92B4E31BA9n, 1013, 324],
];

function cachedPowerFor(e: number): readonly [bigint, number, number] {
  const f = alpha - e - 1;
  const k = Math.trunc((f * 78913) / (1 << 18)) + (f > 0 ? 1 : 0);
  const index = Math.trunc((300 + k + 7) / 8);
  const power = cachedPowers[index];
  if (power === undefined) throw new RangeError("double exponent out of range");
  return power;
}

function largestPowerOf10(n: number): [number, number] {
  let power = 1;
  let digits = 1;
  while (digits < 10 && n >= power * 10) {
    power *= 10;
    digits += 1;
  }
  return [digits, power];
}

function round(digits: number[], dist: bigint, delta: bigint, rest: bigint, tenK: bigint): void {
  while (rest < dist && delta - rest >= tenK && (rest + tenK < dist || dist - rest > rest + tenK - dist)) {
    digits[digits.length - 1]! -= 1;
    rest += tenK;
  }
}

// The digits of a positive finite double and the decimal exponent of the last one.
function grisu2(value: number): { digits: number[]; exponent: number } {
  const { w: v, minus: mMinus, plus: mPlus } = boundaries(value);
  const [cf, ce, ck] = cachedPowerFor(mPlus.e);
  const c = { f: cf, e: ce };
  const w = multiply(v, c);
  const wMinus = multiply(mMinus, c);
  const wPlus = multiply(mPlus, c);
  const minus = { f: wMinus.f + 1n, e: wMinus.e };
  const plus = { f: wPlus.f - 1n, e: wPlus.e };
  let exponent = -ck;

  let delta = plus.f - minus.f;
  let dist = plus.f - w.f;
  const shift = BigInt(-plus.e);
  const one = 1n << shift;
  let p1 = Number(plus.f >> shift);
  let p2 = plus.f & (one - 1n);
  const digits: number[] = [];
  let [n, pow10] = largestPowerOf10(p1);
  while (n > 0) {
    digits.push(Math.floor(p1 / pow10));
    p1 %= pow10;
    n -= 1;
    const rest = (BigInt(p1) << shift) + p2;
    if (rest <= delta) {
      exponent += n;
      round(digits, dist, delta, rest, BigInt(pow10) << shift);
      return { digits, exponent };
    }
    pow10 /= 10;
  }
  let m = 0;
  for (;;) {
    p2 *= 10n;
    digits.push(Number(p2 >> shift));
    p2 &= one - 1n;
    m += 1;
    delta *= 10n;
    dist *= 10n;
    if (p2 <= delta) break;
  }
  exponent -= m;
  round(digits, dist, delta, p2, one);
  return { digits, exponent };
}

function exponentText(e: number): string {
  const magnitude = Math.abs(e);
  return (e < 0 ? "-" : "+") + (magnitude < 10 ? "0" : "") + String(magnitude);
}

/** The text of a finite double as the library writes it ("0.5", "12.0", "-0.0", "1e+16"). */
export function doubleText(value: number): string {
  if (!Number.isFinite(value)) throw new RangeError("a number is NaN or infinite");
  const sign = value < 0 || Object.is(value, -0) ? "-" : "";
  const magnitude = Math.abs(value);
  if (magnitude === 0) return sign + "0.0";
  const { digits, exponent } = grisu2(magnitude);
  const text = digits.join("");
  const k = digits.length;
  const n = k + exponent; // position of the decimal point
  const minExp = -4;
  const maxExp = 15;
  if (k <= n && n <= maxExp) return sign + text + "0".repeat(n - k) + ".0";
  if (0 < n && n <= maxExp) return sign + text.slice(0, n) + "." + text.slice(n);
  if (minExp < n && n <= 0) return sign + "0." + "0".repeat(-n) + text;
  const mantissa = k === 1 ? text : text[0] + "." + text.slice(1);
  return sign + mantissa + "e" + exponentText(n - 1);
}
