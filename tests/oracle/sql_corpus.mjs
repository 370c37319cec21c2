// Seeded SQL corpus for the formatter comparison: hand-written statements plus generated queries.
export function sqlCorpus(count = 150) {
  let seed = 0x5eed;
  const rnd = (n) => { seed = (seed * 1103515245 + 12345) & 0x7fffffff; return seed % n; };
  const pick = (a) => a[rnd(a.length)];
  const cols = ['id', 'name', 'u.email', 'o.total', 'created_at', 'status', 'p.price', 'qty', 'a.b', 'x'];
  const tables = ['users u', 'orders o', 'products p', 'accounts', 'items i', 'logs'];
  const fns = ['count(*)', 'sum(o.total)', 'max(created_at)', 'min(id)', 'avg(p.price)', 'coalesce(a, b, 0)', 'lower(name)', 'upper(u.email)'];
  const conds = ['id = 1', "status = 'open'", 'o.total > 100', 'qty between 1 and 10', 'name like \'A%\'', 'created_at is not null',
    'id in (1, 2, 3)', 'x <> 5', 'not exists (select 1 from logs l where l.id = u.id)', 'p.price >= 9.99', '(a = 1 or b = 2)'];
  const fixed = [
    'select 1', 'SELECT * FROM t', 'select a, b, c from t where a = 1 and b = 2 or c = 3',
    'select count(*) from t group by a having count(*) > 1 order by a desc limit 10',
    'insert into t (a, b) values (1, 2), (3, 4)', "update t set a = 1, b = 'x' where id = 3", 'delete from t where id = 1',
    'select * from a inner join b on a.id = b.a_id left join c on c.id = b.c_id',
    "select case when a = 1 then 'one' when a = 2 then 'two' else 'many' end as n from t",
    'with x as (select id from t), y as (select id from u) select * from x join y on x.id = y.id',
    'select a from t union all select b from u union select c from v',
    'select row_number() over (partition by a order by b desc) as rn from t',
    'select * from (select a, b from t where c > 1) sub where sub.a = 2',
    'create table t (id int primary key, name varchar(100) not null, email varchar(255) unique)',
    'select a from t where b in (select b from u where c = 1)', 'select distinct a, b from t order by a, b',
    'select a as x, b as y from t t1, u t2 where t1.id = t2.id', 'select * from t limit 5 offset 10',
    "select 'it''s', \"quoted id\", 3.14, -2, 1e10 from t", 'select a /* inline */ from t -- trailing',
    'select sum(a) filter (where b > 1) from t', 'select cast(a as int), b::text from t',
    'alter table t add column c int', 'drop table t', 'select * from t where a is null and b is not null',
    'select x from t where y not in (1, 2) and z not like \'%q\'', 'select a from t; select b from u;',
  ];
  const out = [...fixed];
  while (out.length < count) {
    const n = rnd(4) + 1; const sel = Array.from({ length: n }, () => rnd(3) ? pick(cols) : pick(fns));
    let q = `select ${rnd(5) ? '' : 'distinct '}${sel.join(', ')} from ${pick(tables)}`;
    if (rnd(2)) q += ` ${pick(['join', 'left join', 'inner join', 'right join'])} ${pick(tables)} on ${pick(cols)} = ${pick(cols)}`;
    if (rnd(3)) { const c = Array.from({ length: rnd(3) + 1 }, () => pick(conds)); q += ' where ' + c.map((x, i) => (i ? pick([' and ', ' or ']) : '') + x).join(''); }
    if (!rnd(3)) q += ` group by ${pick(cols)}`;
    if (!rnd(3)) q += ` order by ${pick(cols)} ${pick(['asc', 'desc', ''])}`.trimEnd();
    if (!rnd(4)) q += ` limit ${rnd(100)}`;
    if (!rnd(5)) q = `select * from (${q}) t${rnd(9)}`;
    if (!rnd(6)) q = `with cte as (${q}) select * from cte`;
    if (!rnd(4)) q += ';';
    out.push(rnd(2) ? q : q.toUpperCase());
  }
  return out;
}
