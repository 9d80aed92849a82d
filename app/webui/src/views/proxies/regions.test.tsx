import { readdirSync } from "node:fs";
import path from "node:path";
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FLAG_CODES } from "./flagCodes";
import { ALIAS_COUNT, badgeColour, regionOf, RegionFlag, stripFlags, tableBuilds, WithFlags } from "./regions";

const flag = (cc: string) => String.fromCodePoint(...[...cc].map((c) => 0x1f1e6 + c.charCodeAt(0) - 65));

describe("regions of node names", () => {
  it.each([
    [`${flag("HK")} Hong Kong 01`, "HK"],
    [`${flag("GB")} London`, "UK"],
    [`Premium ${flag("JP")}${flag("US")}`, "JP"],
    ["JP-Tokyo 01", "JP"],
    ["Japan 01", "JP"],
    ["Tokyo 01", null],
    ["ushk", null],
    ["香港 IPLC 02", "HK"],
    ["高速香港02", "HK"],
    ["中国香港 A", "HK"],
    ["新加坡 01", "SG"],
    ["United Kingdom 3", "UK"],
    ["us-west", "US"],
    ["SJC edge", "US"],
    ["Germany", "DE"],
    ["德国 01", "DE"],
    ["Vietnam", "VN"],
    ["germanyx", null],
    ["", null],
    ["microsocks", null],
  ])("%j is %s", (name, code) => {
    expect(regionOf(name)).toBe(code);
  });

  it("keeps the 70 aliases and builds the table once", () => {
    expect(ALIAS_COUNT).toBe(70);
    regionOf("Canada");
    regionOf("France");
    expect(tableBuilds).toBe(1);
  });

  it.each([
    [`${flag("JP")}  Tokyo   01 `, "Tokyo 01"],
    [`A${flag("US")}B`, "AB"],
    ["plain", "plain"],
  ])("removing flags from %j gives %j", (name, want) => {
    expect(stripFlags(name)).toBe(want);
  });
});

describe("region flags", () => {
  it("are the package's 257 two-letter pictures", () => {
    const dir = path.resolve(import.meta.dirname, "../../../node_modules/flag-icons/flags/4x3");
    const pkg = readdirSync(dir).filter((f) => /^[a-z]{2}\.svg$/.test(f)).map((f) => f.slice(0, 2));
    expect([...FLAG_CODES].sort()).toEqual(pkg.sort());
    expect(FLAG_CODES.size).toBe(257);
  });

  it("draw UK as the gb picture, an unknown code as a hashed badge, a known one on its colour", () => {
    const { container } = render(
      <>
        <RegionFlag code="UK" />
        <RegionFlag code="ZZ" />
        <RegionFlag code="" />
      </>,
    );
    expect(container.querySelector("img")!.getAttribute("src")).toBe("/flags/regions/gb.svg");
    const badge = container.querySelector(".region-badge") as HTMLElement;
    expect(badge.textContent).toBe("ZZ");
    // h = ((0 * 31 + 90) * 31 + 90) mod 360
    expect(badgeColour("ZZ")).toBe(`hsl(${(90 * 31 + 90) % 360} 62% 72%)`);
    expect(badgeColour("HK")).toBe("#ff7a7a");
    expect(container.children).toHaveLength(2);
  });

  it("draw each flag pair in a text", () => {
    const { container } = render(<WithFlags text={`${flag("HK")} HK › ${flag("ZZ")} X`} />);
    expect(container.textContent).toBe(" HK › ZZ X");
    expect(container.querySelector("img")!.getAttribute("alt")).toBe("HK");
    expect(container.querySelector(".region-badge")!.textContent).toBe("ZZ");
  });
});
