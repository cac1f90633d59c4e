// The Elasticsearch request formatter: one request line per request, its JSON body on the lines
// below pretty-printed (or, for newline-delimited bodies, each line compacted).

const METHOD_LINE = /^(GET|POST|PUT|DELETE|HEAD|PATCH)\b/i;

function splitRequests(text: string): string[][] {
  const requests: string[][] = [];
  let current: string[] = [];
  let blank = false;
  for (const line of text.split("\n")) {
    if (line.trim() === "") {
      blank = true;
      current.push(line);
      continue;
    }
    if (blank && METHOD_LINE.test(line.trim()) && current.some((l) => l.trim() !== "")) {
      requests.push(current);
      current = [];
    }
    blank = false;
    current.push(line);
  }
  requests.push(current);
  return requests.map((r) => r.filter((l, i, all) => l.trim() !== "" || all.slice(i).some((x) => x.trim() !== ""))).filter((r) => r.some((l) => l.trim() !== ""));
}

function formatBody(body: string): string {
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body
      .split("\n")
      .filter((l) => l.trim() !== "")
      .map((line) => {
        try {
          return JSON.stringify(JSON.parse(line));
        } catch {
          return line;
        }
      })
      .join("\n");
  }
}

function formatRequest(lines: string[]): string {
  const first = lines.findIndex((l) => l.trim() !== "");
  let head = lines[first]!.trim();
  let body = lines.slice(first + 1).join("\n").trim();
  const m = /^(\S+\s+\S+?)\s*([{[].*)$/s.exec(head);
  if (m && METHOD_LINE.test(head)) {
    head = m[1]!;
    body = body ? `${m[2]}\n${body}` : m[2]!;
  }
  return body ? `${head}\n${formatBody(body)}` : head;
}

export function formatEsRequests(text: string): string {
  return splitRequests(text).map(formatRequest).join("\n\n");
}
