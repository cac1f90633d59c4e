import { describe, expect, it } from "vitest";
import { tooltipPlace } from "./Tooltip";

const view = { width: 1024, height: 700 };
const size = { width: 200, height: 40 };
const at = (left: number, top: number, width = 40, height = 20) => ({ left, top, bottom: top + height, width });

describe("tooltipPlace", () => {
  it.each([
    ["centred below its element", at(400, 100), { left: 320, top: 126 }],
    ["kept 8 px from the right edge", at(990, 100), { left: 816, top: 126 }],
    ["kept 8 px from the left edge", at(0, 100), { left: 8, top: 126 }],
    ["above its element when below has no room", at(400, 660), { left: 320, top: 614 }],
    ["in the bottom right corner: above and inside", at(1000, 670, 24, 24), { left: 816, top: 624 }],
  ])("%s", (_, anchor, place) => {
    expect(tooltipPlace(anchor, size, view)).toEqual(place);
  });

  it("a tooltip as tall as the window keeps to its top edge", () => {
    expect(tooltipPlace(at(400, 300), { width: 200, height: 690 }, view)).toEqual({ left: 320, top: 8 });
  });
});
