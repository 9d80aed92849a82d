import { act, cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { ConfirmProvider } from "../feedback/confirm";
import i18n from "../i18n";
import { CredentialsEditor, HostsEditor, ListEditor, PendingBar, TextRow } from "./controls";
import { cleanNumber, commitCredential, commitHostRow, commitListRow, useDraft, type Credential, type HostEntry } from "./draft";

beforeAll(() => i18n.changeLanguage("en-US"));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("commits", () => {
  it.each([
    ["80a8", 1, 65535, "808"],
    ["99999", 1, 65535, "65535"],
    ["0", 1, 65535, "1"],
    ["-12", 0, 65535, "12"],
    ["", 0, 65535, ""],
    ["abc", 1, 65535, ""],
    ["1234567890123456789", 1, 60000, "60000"],
  ])("numeric cleaning of %j within %i..%i is %j", (text, min, max, want) => expect(cleanNumber(text, min, max)).toBe(want));

  it.each([
    ["the new row with commas splits", ["a"], 1, "b.com, c.com", true, ["a", "b.com", "c.com"]],
    ["without splitting one entry, untrimmed", ["a"], 1, " b.com, c.com", false, ["a", " b.com, c.com"]],
    ["a blank new row adds nothing", ["a"], 1, "   ", false, ["a"]],
    ["clearing a stored row removes it", ["a", "b", "c"], 1, "", false, ["a", "c"]],
    ["a stored row of two pieces becomes two entries in place", ["a", "b", "c"], 1, "x,y", true, ["a", "x", "y", "c"]],
  ])("list: %s", (_, list, i, text, split, want) => expect(commitListRow(list, i, text, split)).toEqual(want));

  const h = (domain: string, value: string): HostEntry => ({ domain, value });
  it.each([
    ["a filled new pair is appended", [h("a", "1.1.1.1")], 1, h("b", ""), [h("a", "1.1.1.1"), h("b", "")]],
    ["a blank new pair is not", [h("a", "1")], 1, h(" ", " "), [h("a", "1")]],
    ["a stored pair blanked is removed", [h("a", "1"), h("b", "2")], 0, h("", " "), [h("b", "2")]],
    ["a stored pair takes the texts as typed", [h("a", "1")], 0, h(" a ", "1 2"), [h(" a ", "1 2")]],
  ])("hosts: %s", (_, list, i, row, want) => expect(commitHostRow(list, i, row)).toEqual(want));

  const c = (user: string, pass: string): Credential => ({ user, pass });
  it.each([
    ["a new user makes a pair with an empty password", [], 0, "user" as const, "bob", [c("bob", "")]],
    ["a new blank field makes nothing", [], 0, "pass" as const, "  ", []],
    ["a stored field is replaced", [c("bob", "x")], 0, "pass" as const, "y", [c("bob", "y")]],
    ["a pair blank in both is removed", [c("bob", ""), c("amy", "p")], 0, "user" as const, " ", [c("amy", "p")]],
    ["an empty user with a password stays", [c("bob", "p")], 0, "user" as const, "", [c("", "p")]],
  ])("credentials: %s", (_, list, i, field, text, want) => expect(commitCredential(list, i, field, text)).toEqual(want));
});

function Harness<T>({ initial, render: r }: { initial: T; render: (v: T, set: (v: T) => void) => React.ReactNode }) {
  const [v, setV] = useState(initial);
  return (
    <>
      {r(v, setV)}
      <output data-testid="value">{JSON.stringify(v)}</output>
    </>
  );
}
const value = () => JSON.parse(screen.getByTestId("value").textContent!);

describe("controls", () => {
  it("a bounded text row reports on blur, cleaned, and shows the cleaned text", async () => {
    const user = userEvent.setup();
    const onChange = vi.fn();
    render(<TextRow label="Port" value="7890" onChange={onChange} min={1} max={65535} />);
    const input = screen.getByRole("textbox");
    await user.clear(input);
    await user.type(input, "80a8");
    expect(onChange).not.toHaveBeenCalled();
    await user.tab();
    expect(onChange).toHaveBeenCalledWith("808");
    expect((input as HTMLInputElement).value).toBe("808");
  });

  it("the list editor appends from its trailing row and asks before a delete", async () => {
    const user = userEvent.setup();
    render(<Harness initial={["a.com"]} render={(v, set) => <ListEditor list={v} onChange={set} placeholder="new" splitCommas />} />);
    await user.type(screen.getByPlaceholderText("new"), "b.com, c.com");
    await user.tab();
    expect(value()).toEqual(["a.com", "b.com", "c.com"]);
    const ask = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await user.click(screen.getAllByTitle("Delete")[1]);
    expect(value()).toHaveLength(3);
    await user.click(screen.getAllByTitle("Delete")[1]);
    expect(ask).toHaveBeenLastCalledWith("Delete: b.com?");
    expect(value()).toEqual(["a.com", "c.com"]);
  });

  it("a hosts row blanked and left is deleted without asking", async () => {
    const user = userEvent.setup();
    const ask = vi.spyOn(window, "confirm");
    render(<Harness initial={[{ domain: "nas.lan", value: "10.0.0.2" }]} render={(v, set) => <HostsEditor list={v} onChange={set} placeholders={["domain", "address"]} />} />);
    await user.clear(screen.getAllByRole("textbox")[0]);
    await user.tab();
    expect(value()).toEqual([{ domain: "", value: "10.0.0.2" }]);
    await user.clear(screen.getAllByRole("textbox")[1]);
    await user.tab();
    expect(value()).toEqual([]);
    expect(ask).not.toHaveBeenCalled();
  });

  it("removing a credential asks the danger dialog with the user name; none shows the note", async () => {
    const user = userEvent.setup();
    render(
      <ConfirmProvider>
        <Harness initial={[{ user: "", pass: "pw" }]} render={(v, set) => <CredentialsEditor list={v} onChange={set} />} />
      </ConfirmProvider>,
    );
    await user.click(screen.getByTitle("Show password"));
    expect(screen.getAllByLabelText("Password")[0].getAttribute("type")).toBe("text");
    await user.click(screen.getByTitle("Delete"));
    expect(screen.getByText("Remove credential?")).toBeTruthy();
    expect(screen.getByText("(empty username)")).toBeTruthy();
    await user.click(screen.getByText("Remove"));
    expect(value()).toEqual([]);
    expect(screen.getByText("require no authentication")).toBeTruthy();
  });

  it.each([
    ["list", () => <ListEditor list={["a.com"]} onChange={() => {}} placeholder="new" />],
    ["hosts", () => <HostsEditor list={[{ domain: "nas.lan", value: "10.0.0.2" }]} onChange={() => {}} placeholders={["domain", "address"]} />],
    ["credentials", () => <CredentialsEditor list={[{ user: "bob", pass: "" }]} onChange={() => {}} />],
  ] as [string, () => React.ReactElement][])("the %s editor titles its delete button in the current language", async (_, editor) => {
    await i18n.changeLanguage("zh-CN");
    try {
      render(<ConfirmProvider>{editor()}</ConfirmProvider>);
      expect(screen.getAllByRole("button").filter((b) => b.classList.contains("row-delete")).map((b) => b.title)).toEqual(["删除"]);
    } finally {
      await i18n.changeLanguage("en-US");
    }
  });

  it("the draft is dirty only while it differs from the applied value", () => {
    let d!: ReturnType<typeof useDraft<{ a: number; b: string }>>;
    function D() {
      d = useDraft({ a: 1, b: "x" });
      return null;
    }
    render(<D />);
    act(() => d.set({ a: 2 }));
    expect([d.dirty, d.draft]).toEqual([true, { a: 2, b: "x" }]);
    act(() => d.set((x) => ({ ...x, a: 1 })));
    expect(d.dirty).toBe(false);
    act(() => d.set({ b: "y" }));
    act(() => d.save());
    expect([d.dirty, d.applied.b]).toEqual([false, "y"]);
    act(() => d.set({ b: "z" }));
    act(() => d.revert());
    expect(d.draft.b).toBe("y");
    act(() => d.reinit({ a: 9, b: "q" }));
    expect([d.applied, d.draft, d.dirty]).toEqual([{ a: 9, b: "q" }, { a: 9, b: "q" }, false]);
  });

  it("the pending bar lists its labels in brackets and disables both buttons while saving", () => {
    const { rerender } = render(
      <PendingBar title="Unsaved" hint=" changed" labels={["DNS", "TUN"]} discardLabel="Discard" saveLabel="Save" savingLabel="Saving" onSave={() => {}} onDiscard={() => {}} saving={false} />,
    );
    expect(screen.getByText("「DNS」、「TUN」 changed")).toBeTruthy();
    rerender(<PendingBar title="Unsaved" hint="" discardLabel="Discard" saveLabel="Save" savingLabel="Saving" onSave={() => {}} onDiscard={() => {}} saving />);
    expect(screen.getAllByRole("button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true]);
    expect(screen.getByText("Saving")).toBeTruthy();
  });
});
