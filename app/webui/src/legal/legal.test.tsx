// The legal texts' markup and their dialog.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "../i18n/index";
import * as service from "../session/service";
import { LegalDialog } from "./LegalDialog";
import { LegalContent, parseLegal } from "./markup";

// The first render of a screen is slow on a loaded machine.
vi.setConfig({ testTimeout: 20000 });

vi.mock("../session/service", async (orig) => ({ ...(await orig<typeof import("../session/service")>()), getLegal: vi.fn() }));
const getLegal = vi.mocked(service.getLegal);

beforeEach(async () => {
  await i18n.changeLanguage("en-US");
  getLegal.mockReset();
});
afterEach(cleanup);

describe("markup", () => {
  it.each([
    ["# Title\n## Section", [{ kind: "h2", text: "Section" }]],
    ["- one\n- two\nplain", [{ kind: "ul", items: ["one", "two"] }, { kind: "p", text: "plain" }]],
    ["a\r\n  b  \n\nc", [{ kind: "p", text: "a b" }, { kind: "p", text: "c" }]],
    ["### Small\ntext\n- item", [{ kind: "h3", text: "Small" }, { kind: "p", text: "text" }, { kind: "ul", items: ["item"] }]],
  ])("%j", (text, blocks) => expect(parseLegal(text)).toEqual(blocks));

  it("bold runs become strong elements; HTML stays text", () => {
    expect(renderToStaticMarkup(<LegalContent content={"**Word** rest and **two words**"} />)).toBe("<p><strong>Word</strong> rest and <strong>two words</strong></p>");
    const html = renderToStaticMarkup(<LegalContent content={"<img src=x onerror=alert(1)>\n- <b>x</b> **ok**"} />);
    expect(html).toBe("<p>&lt;img src=x onerror=alert(1)&gt;</p><ul><li>&lt;b&gt;x&lt;/b&gt; <strong>ok</strong></li></ul>");
  });
});

describe("dialog", () => {
  it("fetches in the UI language and again after a switch; closes on Escape", async () => {
    getLegal.mockImplementation((doc, lang) => Promise.resolve({ data: { content: `## ${doc} ${lang}` } }));
    const onClose = vi.fn();
    render(<LegalDialog doc="terms" onClose={onClose} />);
    expect(screen.getByRole("dialog", { name: "Terms of Service" })).toBeTruthy();
    expect(document.querySelectorAll(".legal-bar")).toHaveLength(5);
    expect(await screen.findByRole("heading", { name: "terms en-US" })).toBeTruthy();
    await act(async () => void (await i18n.changeLanguage("zh-CN")));
    expect(await screen.findByRole("heading", { name: "terms zh-CN" })).toBeTruthy();
    expect(getLegal.mock.calls.map((c) => c[1])).toEqual(["en-US", "zh-CN"]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalled();
  });

  it("a failed fetch shows its message, or the fallback", async () => {
    getLegal.mockRejectedValueOnce(new Error("Network connection failed, please check and retry"));
    render(<LegalDialog doc="privacy" onClose={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe("Network connection failed, please check and retry");
    cleanup();
    getLegal.mockRejectedValueOnce("");
    render(<LegalDialog doc="privacy" onClose={() => {}} />);
    expect((await screen.findByRole("alert")).textContent).toBe("Failed to load the agreement. Please try again later.");
  });
});
