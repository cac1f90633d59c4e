// The simulated world's starting state: account, workspaces, environments, connections, roles.

import type { Scenario } from "./scenario";

export type Access = "write" | "read" | "none";

/** How the owner shared a connection: everyone's level and the members picked. */
export interface MockShare {
  all: "read" | "write" | null;
  members: Record<string, "read" | "write">;
}

export interface MockConn {
  id: string;
  name: string;
  kind: "mysql" | "postgres" | "redis" | "mongo" | "elastic";
  host: string;
  port: number;
  database: string | null;
  tunnelId: string | null;
  tls: { mode: string };
  readUser: string | null;
  writeUser: string | null;
  softReadOnly: boolean;
  options: { defaultIndex?: string | null };
  mine: boolean;
  owner: { name: string };
  share?: MockShare;
}

export interface MockTunnel {
  id: string;
  name: string;
  host: string;
  port: number;
  user: string;
  mine: boolean;
  owner: { name: string };
}

export interface MockEnv {
  id: string;
  name: string;
  protected: boolean;
  requireTls: boolean;
  aiPolicy: "full" | "schema" | "off";
  order: number;
  connections: MockConn[];
  tunnels: MockTunnel[];
}

export interface MockWorkspace {
  id: string;
  name: string;
  kind: "personal" | "team";
  memberCount: number;
  auditOn: boolean;
  envs: MockEnv[];
}

export interface RoleDef {
  name: string;
  export: boolean;
  access: Record<string, Access>;
}

const OWNER = { name: "Chen Jie" };
const ME = { name: "Lin Wei" };
/** The user's own connection in the team, shared as given. */
const mineShared = (share: MockShare): Partial<MockConn> => ({ mine: true, owner: ME, share });

function conn(id: string, name: string, kind: MockConn["kind"], host: string, port: number, database: string | null, extra: Partial<MockConn> = {}): MockConn {
  return {
    id,
    name,
    kind,
    host,
    port,
    database,
    tunnelId: null,
    tls: { mode: "prefer" },
    readUser: `${name.split("-")[0]}_ro`,
    writeUser: `${name.split("-")[0]}_rw`,
    softReadOnly: false,
    options: {},
    mine: false,
    owner: OWNER,
    ...extra,
  };
}

function env(id: string, name: string, order: number, connections: MockConn[], extra: Partial<MockEnv> = {}): MockEnv {
  return { id, name, protected: false, requireTls: false, aiPolicy: "full", order, connections, tunnels: [], ...extra };
}

function teamEnvs(many: boolean): MockEnv[] {
  const suffix = (envId: string) => (id: string) => `${id}-${envId}`;
  const t = suffix("test");
  const s = suffix("staging");
  const p = suffix("prod");
  const envs = [
    env("env-test", "test", 0, [
      conn(t("mysql-main"), "mysql-main", "mysql", "mysql.test.acme.internal", 3306, "shop", mineShared({ all: "read", members: { "m-chen": "write" } })),
      conn(t("pg-analytics"), "pg-analytics", "postgres", "pg.test.acme.internal", 5432, "analytics", mineShared({ all: null, members: { "m-chen": "read", "m-maya": "write" } })),
      conn(t("redis-cache"), "redis-cache", "redis", "redis.test.acme.internal", 6379, "0", mineShared({ all: null, members: {} })),
      conn(t("mongo-events"), "mongo-events", "mongo", "mongo.test.acme.internal", 27017, "events"),
      conn(t("es-logs"), "es-logs", "elastic", "es.test.acme.internal", 9200, null, { options: { defaultIndex: "logs-*" } }),
    ]),
    env("env-staging", "staging", 1, [
      conn(s("mysql-main"), "mysql-main", "mysql", "mysql.staging.acme.internal", 3306, "shop"),
      conn(s("pg-analytics"), "pg-analytics", "postgres", "pg.staging.acme.internal", 5432, "analytics"),
    ]),
    env(
      "env-prod",
      "prod",
      2,
      [
        conn(p("mysql-main"), "mysql-main", "mysql", "mysql.prod.acme.internal", 3306, "shop"),
        conn(p("pg-analytics"), "pg-analytics", "postgres", "pg.prod.acme.internal", 5432, "analytics", mineShared({ all: "read", members: {} })),
        conn(p("redis-cache"), "redis-cache", "redis", "redis.prod.acme.internal", 6379, "0"),
      ],
      { protected: true },
    ),
    env(
      "env-billing",
      "billing",
      3,
      [conn("pg-billing", "pg-billing", "postgres", "10.20.0.15", 5432, "billing", { tunnelId: "tun-bastion", tls: { mode: "require" } })],
      {
        protected: true,
        requireTls: true,
        aiPolicy: "schema",
        tunnels: [{ id: "tun-bastion", name: "bastion", host: "bastion.acme.example", port: 22, user: "deploy", mine: false, owner: OWNER }],
      },
    ),
  ];
  if (many) {
    const kinds: MockConn["kind"][] = ["mysql", "postgres", "redis", "mongo", "elastic"];
    for (let i = 0; i < 6; i++) {
      const id = `env-long-${i}`;
      const name = `customer-facing-${["reporting", "warehouse", "experiments", "migration", "archive", "partner"][i]}-environment`;
      const connections = Array.from({ length: 6 }, (_, j) => {
        const kind = kinds[j % kinds.length]!;
        return conn(`${id}-c${j}`, `${kind}-cluster-with-a-rather-long-descriptive-name-${j}`, kind, `${kind}-${j}.${i}.acme.internal`, 1000 + j, kind === "elastic" ? null : "main");
      });
      envs.push(env(id, name, 4 + i, connections, { protected: i % 3 === 0, requireTls: i === 1 }));
    }
  }
  return envs;
}

export function seedWorkspaces(scenario: Scenario): MockWorkspace[] {
  const personal: MockWorkspace = {
    id: "personal",
    name: "Personal",
    kind: "personal",
    memberCount: 1,
    auditOn: false,
    envs: [
      env("env-local", "local", 0, [
        conn("pg-local", "pg-local", "postgres", "localhost", 5432, "postgres", { mine: true }),
        conn("redis-local", "redis-local", "redis", "127.0.0.1", 6379, "0", { mine: true }),
      ]),
    ],
  };
  if (scenario.signedOut || scenario.device) return [personal];
  return [
    personal,
    { id: "ws-acme", name: "Acme", kind: "team", memberCount: 6, auditOn: !scenario.auditOff, envs: teamEnvs(scenario.many) },
  ];
}

export const ROLES: RoleDef[] = [
  { name: "Admin", export: true, access: {} },
  { name: "Developer", export: true, access: { "env-test": "write", "env-staging": "write", "env-prod": "read", "env-billing": "none" } },
  { name: "QA", export: false, access: { "env-test": "write", "env-staging": "write" } },
  { name: "Read-only", export: false, access: {} },
];

export function roleAccess(role: string, envId: string): Access {
  if (role === "Admin") return "write";
  if (role === "Read-only") return "read";
  return ROLES.find((r) => r.name === role)?.access[envId] ?? "none";
}

export const MEMBERS = [
  { id: "u-me", name: "Lin Wei", email: "lin.wei@example.com", role: "Admin" },
  { id: "u-2", name: "Chen Jie", email: "chen.jie@example.com", role: "Developer" },
  { id: "u-3", name: "Maya Patel", email: "maya@example.com", role: "Developer" },
  { id: "u-4", name: "Zhou Min", email: "zhou.min@example.com", role: "QA" },
  { id: "u-5", name: "Tom Berg", email: "tom@example.com", role: "Read-only" },
  { id: "u-6", name: "Ana Ruiz", email: "ana@example.com", role: "QA", pairingCode: "4821" },
];
