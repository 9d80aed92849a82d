import { cleanup, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import i18n from "../i18n";
import { ExclusionEditor, filterItems, type Enumeration, type InterfaceItem } from "./ExclusionEditor";

beforeAll(() => i18n.changeLanguage("en-US"));
afterEach(cleanup);

const nic = (name: string, label: string, addrs: string[], status: "up" | "down" = "up"): InterfaceItem => ({ name, label, kind: "ethernet", status, addrs });
const NICS = [nic("eth0", "Wired", ["192.168.1.5/24"]), nic("wlan0", "Wi-Fi", []), nic("docker0", "Bridge", ["172.17.0.1/16"], "down"), nic("lo", "Loopback", ["127.0.0.1/8"]), nic("tun0", "VPN", ["10.8.0.2/24"])];

function Editor({ initial, enumeration, samples }: { initial: string[]; enumeration?: Enumeration; samples?: string[] }) {
  const [list, setList] = useState(initial);
  return (
    <>
      <ExclusionEditor title="Interfaces" chip="exclude-interface" sub="sub" list={list} onChange={setList} enumeration={enumeration} samples={samples} placeholder="name" />
      <output data-testid="list">{JSON.stringify(list)}</output>
    </>
  );
}
const list = () => JSON.parse(screen.getByTestId("list").textContent!);

describe("exclusion editor", () => {
  it("filters on name, label and addresses, case-insensitively", () => {
    expect(filterItems(NICS, " WI-").map((n) => n.name)).toEqual(["wlan0"]);
    expect(filterItems(NICS, "172.17").map((n) => n.name)).toEqual(["docker0"]);
    expect(filterItems(NICS, "")).toHaveLength(5);
  });

  it("starts closed when empty, opens by itself on its first entry from the picker, and the picker toggles", async () => {
    const user = userEvent.setup();
    render(<Editor initial={[]} enumeration={{ kind: "interface", items: NICS }} />);
    expect(screen.getByText("0 entries")).toBeTruthy();
    await user.click(screen.getByRole("button", { expanded: false }));
    await user.click(screen.getByRole("checkbox", { name: /eth0/ }));
    expect(list()).toEqual(["eth0"]);
    expect(screen.getByText("1 entry")).toBeTruthy();
    await user.click(screen.getByRole("checkbox", { name: /eth0/ }));
    expect(list()).toEqual([]);
    await user.type(screen.getByPlaceholderText("Filter…"), "zzz");
    expect(screen.getByText("No matches")).toBeTruthy();
  });

  it("opens by itself when entries appear from outside", async () => {
    function Outside() {
      const [l, setL] = useState<string[]>([]);
      return (
        <>
          <button onClick={() => setL(["wlan0"])}>add</button>
          <ExclusionEditor title="T" chip="c" sub="s" list={l} onChange={setL} enumeration={{ kind: "interface", items: NICS }} />
        </>
      );
    }
    const user = userEvent.setup();
    render(<Outside />);
    expect(screen.queryByText("Add manually")).toBeNull();
    await user.click(screen.getByText("add"));
    expect(screen.getByText("Add manually")).toBeTruthy();
  });

  it("sample chips add and remove every equal entry", async () => {
    const user = userEvent.setup();
    render(<Editor initial={["1000", "0", "1000"]} samples={["0", "1000"]} />);
    await user.click(screen.getByRole("checkbox", { name: "1000" }));
    expect(list()).toEqual(["0"]);
    await user.click(screen.getByRole("checkbox", { name: "1000" }));
    expect(list()).toEqual(["0", "1000"]);
  });
});
